// powercut_fs: a FUSE file system for tests that loses, on command, everything that was not synced.
//
//   powercut_fs BACKING MOUNTPOINT
//
// Every operation passes through to the directory BACKING (the live state). Beside it the file
// system keeps a durable state, as a disk would hold it after a power cut: per inode its durable
// data and attributes, per directory inode its durable entries (name -> inode, so that hard links
// stay one inode). What makes state durable (see MODEL.md beside this file):
//   fsync of a file        its data, size, mode and owner
//   fdatasync of a file    its data and size
//   fsync of a directory   its entries, as they are now (each naming an inode)
//   sync, syncfs           everything. FUSE does not pass these on; the sync_notice preload opens
//                          MOUNTPOINT/.powercut-sync after each, and that open makes all durable.
// Commands, one a line on standard input (each answered on standard output once done):
//   cut KEEP SEED   the power is cut: the file system is unmounted, BACKING is rebuilt from the
//                   durable state only, and mounted again. KEEP (0 to 1) is the chance that each
//                   file's unsynced data, and each directory's unsynced entries, survive anyway;
//                   SEED seeds that choice. Answers "cut DROPPED KEPT" (unsynced changes).
//   quit (or the end of input)   unmounts, leaving the live state, and exits.
// At the start, what BACKING holds is durable; "ready" is printed once mounted.
// Inode numbers are the file system's own and survive a cut, as on a disk.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse3/fuse.h>
#include <ftw.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

constexpr char kSyncNotice[] = "/.powercut-sync";
constexpr uint64_t kSyncNoticeHandle = ~uint64_t{0};
constexpr uint64_t kSyncNoticeIno = ~uint64_t{0} >> 1;
constexpr uint64_t kRootId = 1;

enum class Kind { kFile, kDir, kLink };

struct Node {
  Kind kind = Kind::kFile;
  // The durable state.
  std::string data;  // a file's data (empty when never synced); a link's target
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::map<std::string, uint64_t> entries;  // a directory's
};

std::string backing;
std::string mountpoint;
std::unordered_map<uint64_t, Node> nodes;
std::map<std::pair<dev_t, ino_t>, uint64_t> by_backing;  // live backing inode -> node
std::map<uint64_t, uint64_t> open_files;                 // descriptor -> node
uint64_t next_id = kRootId + 1;

std::string Live(const char* path) { return backing + path; }

bool ReadAll(int fd, std::string* out) {
  out->clear();
  char buffer[65536];
  for (off_t at = 0;;) {
    ssize_t n = pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buffer, static_cast<size_t>(n));
    at += n;
  }
}

bool WriteAllTo(int fd, const std::string& data) {
  for (size_t done = 0; done < data.size();) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

Kind KindOf(mode_t mode) {
  return S_ISDIR(mode) ? Kind::kDir : S_ISLNK(mode) ? Kind::kLink : Kind::kFile;
}

// The node of the live inode `st` (named `name` in `dir_fd`), made when first met: nothing of it
// is durable yet, except a link's target, which comes with the link.
uint64_t NodeOf(const struct stat& st, int dir_fd, const char* name) {
  auto it = by_backing.find({st.st_dev, st.st_ino});
  if (it != by_backing.end()) return it->second;
  const uint64_t id = next_id++;
  Node& n = nodes[id];
  n.kind = KindOf(st.st_mode);
  n.mode = st.st_mode & 07777;
  n.uid = st.st_uid;
  n.gid = st.st_gid;
  if (n.kind == Kind::kLink) {
    char target[4096];
    ssize_t len = readlinkat(dir_fd, name, target, sizeof target);
    if (len > 0) n.data.assign(target, static_cast<size_t>(len));
  }
  by_backing[{st.st_dev, st.st_ino}] = id;
  return id;
}

// Forgets the live inode at `live_path` when the operation that follows removes its last name:
// the backing file system may give its number to a new file.
struct Forget {
  explicit Forget(const std::string& live_path, const struct stat* keep = nullptr) {
    struct stat st;
    if (lstat(live_path.c_str(), &st) != 0) return;
    if (keep && keep->st_dev == st.st_dev && keep->st_ino == st.st_ino) return;
    if (S_ISDIR(st.st_mode) || st.st_nlink <= 1) key = {st.st_dev, st.st_ino}, armed = true;
  }
  void Done(int result) const {
    if (armed && result == 0) by_backing.erase(key);
  }
  std::pair<dev_t, ino_t> key;
  bool armed = false;
};

// The live entries of the directory open at `dir_fd`, each with its node.
std::map<std::string, uint64_t> LiveEntries(int dir_fd) {
  std::map<std::string, uint64_t> entries;
  int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return entries;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return entries;
  }
  while (struct dirent* e = readdir(dir)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    struct stat st;
    if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries[e->d_name] = NodeOf(st, dirfd(dir), e->d_name);
  }
  closedir(dir);
  return entries;
}

// The whole live tree: per directory node its entries, per file node its data and bits.
struct LiveTree {
  std::map<uint64_t, std::map<std::string, uint64_t>> dirs;
  std::map<uint64_t, std::pair<std::string, struct stat>> files;
  std::map<uint64_t, struct stat> others;
};

void WalkLive(const std::string& live_path, uint64_t id, LiveTree* tree) {
  int fd = open(live_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  auto entries = LiveEntries(fd);
  close(fd);
  tree->dirs[id] = entries;
  for (const auto& [name, child] : entries) {
    const std::string path = live_path + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (!tree->dirs.count(child)) WalkLive(path, child, tree);
      tree->others[child] = st;
    } else if (S_ISREG(st.st_mode) && !tree->files.count(child)) {
      int file = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      std::string data;
      if (file >= 0 && ReadAll(file, &data)) tree->files[child] = {data, st};
      if (file >= 0) close(file);
    } else {
      tree->others[child] = st;
    }
  }
}

void SetAttributes(Node* n, const struct stat& st) {
  n->mode = st.st_mode & 07777;
  n->uid = st.st_uid;
  n->gid = st.st_gid;
}

// sync: everything live becomes durable.
void MakeAllDurable() {
  struct stat root;
  if (lstat(backing.c_str(), &root) != 0) return;
  by_backing[{root.st_dev, root.st_ino}] = kRootId;
  nodes[kRootId].kind = Kind::kDir;
  LiveTree tree;
  WalkLive(backing, kRootId, &tree);
  for (auto& [id, entries] : tree.dirs) nodes[id].entries = entries;
  for (auto& [id, file] : tree.files) {
    nodes[id].data = file.first;
    SetAttributes(&nodes[id], file.second);
  }
  for (auto& [id, st] : tree.others) SetAttributes(&nodes[id], st);
}

// --- the file system's operations: passed through to BACKING, noting inodes as they appear ---

int Err(int result) { return result < 0 ? -errno : 0; }

void* Init(struct fuse_conn_info*, struct fuse_config* cfg) {
  cfg->use_ino = 1;       // st_ino is the node's number, which survives a cut
  cfg->hard_remove = 1;   // no .fuse_hidden files for removed open files
  cfg->nullpath_ok = 1;
  cfg->direct_io = 1;     // no page cache: hard links of one inode never disagree
  cfg->entry_timeout = 1;
  cfg->attr_timeout = 1;
  cfg->negative_timeout = 0;
  return nullptr;
}

int GetAttr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  if (path && !std::strcmp(path, kSyncNotice)) {
    std::memset(st, 0, sizeof *st);
    st->st_mode = S_IFREG | 0666;
    st->st_nlink = 1;
    st->st_ino = kSyncNoticeIno;
    return 0;
  }
  int r;
  std::string live;
  if (fi && fi->fh != kSyncNoticeHandle && open_files.count(fi->fh)) {
    r = fstat(static_cast<int>(fi->fh), st);
    if (r == 0) st->st_ino = open_files[fi->fh];
    return Err(r);
  }
  if (!path) return -EBADF;
  live = Live(path);
  r = lstat(live.c_str(), st);
  if (r != 0) return -errno;
  st->st_ino = NodeOf(*st, AT_FDCWD, live.c_str());
  return 0;
}

int ReadLink(const char* path, char* buffer, size_t size) {
  ssize_t n = readlink(Live(path).c_str(), buffer, size - 1);
  if (n < 0) return -errno;
  buffer[n] = '\0';
  return 0;
}

void Own(const std::string& live) {
  struct fuse_context* c = fuse_get_context();
  if (lchown(live.c_str(), c->uid, c->gid) != 0) {
    // Left to root, as created.
  }
}

void Note(const std::string& live) {
  struct stat st;
  if (lstat(live.c_str(), &st) == 0) NodeOf(st, AT_FDCWD, live.c_str());
}

int MkNod(const char* path, mode_t mode, dev_t dev) {
  const std::string live = Live(path);
  int r = mknod(live.c_str(), mode, dev);
  if (r != 0) return -errno;
  Own(live);
  Note(live);
  return 0;
}

int MkDir(const char* path, mode_t mode) {
  const std::string live = Live(path);
  if (mkdir(live.c_str(), mode) != 0) return -errno;
  Own(live);
  Note(live);
  return 0;
}

int Unlink(const char* path) {
  const std::string live = Live(path);
  Forget forget(live);
  int r = Err(unlink(live.c_str()));
  forget.Done(r);
  return r;
}

int RmDir(const char* path) {
  const std::string live = Live(path);
  Forget forget(live);
  int r = Err(rmdir(live.c_str()));
  forget.Done(r);
  return r;
}

int SymLink(const char* target, const char* path) {
  const std::string live = Live(path);
  if (symlink(target, live.c_str()) != 0) return -errno;
  Own(live);
  Note(live);
  return 0;
}

int Rename(const char* from, const char* to, unsigned int flags) {
  const std::string live_from = Live(from), live_to = Live(to);
  struct stat source;
  if (lstat(live_from.c_str(), &source) == 0) NodeOf(source, AT_FDCWD, live_from.c_str());
  Forget forget(live_to, &source);
  if (flags & RENAME_EXCHANGE) forget.armed = false;
  int r = Err(renameat2(AT_FDCWD, live_from.c_str(), AT_FDCWD, live_to.c_str(), flags));
  forget.Done(r);
  return r;
}

int Link(const char* from, const char* to) {
  const std::string live_to = Live(to);
  if (link(Live(from).c_str(), live_to.c_str()) != 0) return -errno;
  Note(live_to);
  return 0;
}

int ChMod(const char* path, mode_t mode, struct fuse_file_info* fi) {
  if (fi && open_files.count(fi->fh)) return Err(fchmod(static_cast<int>(fi->fh), mode));
  return Err(chmod(Live(path).c_str(), mode));
}

int ChOwn(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
  if (fi && open_files.count(fi->fh)) return Err(fchown(static_cast<int>(fi->fh), uid, gid));
  return Err(lchown(Live(path).c_str(), uid, gid));
}

int Truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  if (fi && open_files.count(fi->fh)) return Err(ftruncate(static_cast<int>(fi->fh), size));
  return Err(truncate(Live(path).c_str(), size));
}

int UTimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
  if (fi && open_files.count(fi->fh)) return Err(futimens(static_cast<int>(fi->fh), tv));
  return Err(utimensat(AT_FDCWD, Live(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

int Opened(int fd, struct fuse_file_info* fi) {
  if (fd < 0) return -errno;
  struct stat st;
  fstat(fd, &st);
  fi->fh = static_cast<uint64_t>(fd);
  open_files[fi->fh] = NodeOf(st, fd, "");
  return 0;
}

int Open(const char* path, struct fuse_file_info* fi) {
  if (!std::strcmp(path, kSyncNotice)) {
    MakeAllDurable();
    fi->fh = kSyncNoticeHandle;
    return 0;
  }
  return Opened(open(Live(path).c_str(), fi->flags | O_CLOEXEC), fi);
}

int Create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  const std::string live = Live(path);
  int fd = open(live.c_str(), fi->flags | O_CREAT | O_CLOEXEC, mode);
  if (fd >= 0) Own(live);
  return Opened(fd, fi);
}

int Read(const char*, char* buffer, size_t size, off_t at, struct fuse_file_info* fi) {
  if (fi->fh == kSyncNoticeHandle) return 0;
  ssize_t n = pread(static_cast<int>(fi->fh), buffer, size, at);
  return n < 0 ? -errno : static_cast<int>(n);
}

int Write(const char*, const char* buffer, size_t size, off_t at, struct fuse_file_info* fi) {
  if (fi->fh == kSyncNoticeHandle) return -EBADF;
  ssize_t n = pwrite(static_cast<int>(fi->fh), buffer, size, at);
  return n < 0 ? -errno : static_cast<int>(n);
}

int StatFs(const char*, struct statvfs* st) { return Err(statvfs(backing.c_str(), st)); }

int Release(const char*, struct fuse_file_info* fi) {
  if (fi->fh == kSyncNoticeHandle) return 0;
  open_files.erase(fi->fh);
  close(static_cast<int>(fi->fh));
  return 0;
}

// fsync: the file's data becomes durable; with it (but for fdatasync) its mode and owner.
int FSync(const char*, int datasync, struct fuse_file_info* fi) {
  if (fi->fh == kSyncNoticeHandle) return 0;
  auto it = open_files.find(fi->fh);
  if (it == open_files.end()) return -EBADF;
  Node& n = nodes[it->second];
  const int fd = static_cast<int>(fi->fh);
  // Read through a descriptor of its own: this one may be open for writing only.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const int reader = open(self.c_str(), O_RDONLY | O_CLOEXEC);
  if (reader < 0) return -errno;
  const bool read = ReadAll(reader, &n.data);
  close(reader);
  if (!read) return -EIO;
  struct stat st;
  if (!datasync && fstat(fd, &st) == 0) SetAttributes(&n, st);
  return 0;
}

int OpenDir(const char* path, struct fuse_file_info* fi) {
  int fd = open(Live(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int ReadDir(const char*, void* buffer, fuse_fill_dir_t fill, off_t, struct fuse_file_info* fi,
            enum fuse_readdir_flags) {
  int fd = openat(static_cast<int>(fi->fh), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return -ENOMEM;
  }
  while (struct dirent* e = readdir(dir)) {
    struct stat st = {};
    st.st_ino = e->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
    if (fill(buffer, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
  }
  closedir(dir);
  return 0;
}

int ReleaseDir(const char*, struct fuse_file_info* fi) {
  close(static_cast<int>(fi->fh));
  return 0;
}

// fsync of a directory: its entries as they are now become durable.
int FSyncDir(const char*, int, struct fuse_file_info* fi) {
  const int fd = static_cast<int>(fi->fh);
  struct stat st;
  if (fstat(fd, &st) != 0) return -errno;
  const uint64_t id = NodeOf(st, fd, "");
  nodes[id].entries = LiveEntries(fd);
  return 0;
}

// --- the power cut ---

// Writes the durable state below `path`, as node `id`; `built` holds the first name of each file
// node already written (a second name becomes a hard link).
void Build(const std::string& path, uint64_t id, std::map<uint64_t, std::string>* built,
           std::set<uint64_t>* dirs_built) {
  Node& n = nodes[id];
  for (const auto& [name, child_id] : n.entries) {
    const std::string child = path + "/" + name;
    Node& c = nodes[child_id];
    struct stat st;
    switch (c.kind) {
      case Kind::kDir:
        // A directory stands at one place: where a model without atomic cross-directory renames
        // would keep it twice, the first wins.
        if (!dirs_built->insert(child_id).second) continue;
        if (mkdir(child.c_str(), 0700) != 0) continue;
        Build(child, child_id, built, dirs_built);
        break;
      case Kind::kLink:
        if (symlink(c.data.c_str(), child.c_str()) != 0) continue;
        break;
      case Kind::kFile: {
        auto first = built->find(child_id);
        if (first != built->end()) {
          if (link(first->second.c_str(), child.c_str()) != 0) continue;
          break;
        }
        int fd = open(child.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) continue;
        WriteAllTo(fd, c.data);
        close(fd);
        (*built)[child_id] = child;
        break;
      }
    }
    if (lchown(child.c_str(), c.uid, c.gid) != 0) {
      // Left as created.
    }
    if (c.kind != Kind::kLink) chmod(child.c_str(), c.mode);
    if (lstat(child.c_str(), &st) == 0) by_backing[{st.st_dev, st.st_ino}] = child_id;
  }
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// Rebuilds BACKING from the durable state; each unsynced change survives with chance `keep`.
// Returns the numbers of unsynced changes dropped and kept.
std::pair<int, int> CutPower(double keep, unsigned seed) {
  std::mt19937 gen(seed);
  std::bernoulli_distribution survives(keep);
  int dropped = 0, kept = 0;
  LiveTree tree;
  WalkLive(backing, kRootId, &tree);
  for (auto& [id, entries] : tree.dirs) {
    if (entries == nodes[id].entries) continue;
    if (survives(gen)) {
      nodes[id].entries = entries, ++kept;
    } else {
      ++dropped;
    }
  }
  for (auto& [id, file] : tree.files) {
    Node& n = nodes[id];
    const mode_t mode = file.second.st_mode & 07777;
    if (file.first == n.data && mode == n.mode) continue;
    if (survives(gen)) {
      n.data = file.first, ++kept;
      SetAttributes(&n, file.second);
    } else {
      ++dropped;
    }
  }

  const std::string fresh = backing + ".cut";
  nftw(fresh.c_str(), RemoveEntry, 32, FTW_DEPTH | FTW_PHYS);
  struct stat root;
  lstat(backing.c_str(), &root);
  mkdir(fresh.c_str(), root.st_mode & 07777);
  by_backing.clear();
  std::map<uint64_t, std::string> built;
  std::set<uint64_t> dirs_built = {kRootId};
  Build(fresh, kRootId, &built, &dirs_built);
  const std::string old = backing + ".old";
  rename(backing.c_str(), old.c_str());
  rename(fresh.c_str(), backing.c_str());
  nftw(old.c_str(), RemoveEntry, 32, FTW_DEPTH | FTW_PHYS);
  if (lstat(backing.c_str(), &root) == 0) by_backing[{root.st_dev, root.st_ino}] = kRootId;

  // What the disk now holds is all there is: forget the nodes that did not survive.
  std::set<uint64_t> alive;
  for (const auto& entry : by_backing) alive.insert(entry.second);
  for (auto it = nodes.begin(); it != nodes.end();) {
    it = alive.count(it->first) ? std::next(it) : nodes.erase(it);
  }
  for (auto& [id, n] : nodes) {
    for (auto it = n.entries.begin(); it != n.entries.end();) {
      it = alive.count(it->second) ? std::next(it) : n.entries.erase(it);
    }
  }
  return {dropped, kept};
}

// --- mounting ---

struct fuse* mounted = nullptr;
std::thread loop;

bool Mount(const char* program) {
  static struct fuse_operations ops = {};
  ops.init = Init;
  ops.getattr = GetAttr;
  ops.readlink = ReadLink;
  ops.mknod = MkNod;
  ops.mkdir = MkDir;
  ops.unlink = Unlink;
  ops.rmdir = RmDir;
  ops.symlink = SymLink;
  ops.rename = Rename;
  ops.link = Link;
  ops.chmod = ChMod;
  ops.chown = ChOwn;
  ops.truncate = Truncate;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  ops.statfs = StatFs;
  ops.release = Release;
  ops.fsync = FSync;
  ops.opendir = OpenDir;
  ops.readdir = ReadDir;
  ops.releasedir = ReleaseDir;
  ops.fsyncdir = FSyncDir;
  ops.create = Create;
  ops.utimens = UTimens;
  const char* argv[] = {program, "-o", "allow_other,default_permissions,fsname=powercut_fs"};
  struct fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  mounted = fuse_new(&args, &ops, sizeof ops, nullptr);
  if (!mounted) return false;
  if (fuse_mount(mounted, mountpoint.c_str()) != 0) {
    fuse_destroy(mounted);
    mounted = nullptr;
    return false;
  }
  loop = std::thread([] { fuse_loop(mounted); });
  return true;
}

void Unmount() {
  for (int attempt = 0; umount2(mountpoint.c_str(), 0) != 0; ++attempt) {
    if (errno != EBUSY || attempt == 500) {
      std::fprintf(stderr, "powercut_fs: unmounting %s: %s; detached\n", mountpoint.c_str(),
                   std::strerror(errno));
      umount2(mountpoint.c_str(), MNT_DETACH);
      break;
    }
    usleep(10000);
  }
  loop.join();
  fuse_destroy(mounted);
  mounted = nullptr;
  // Files left open when the connection ended are never released.
  for (const auto& entry : open_files) close(static_cast<int>(entry.first));
  open_files.clear();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: powercut_fs BACKING MOUNTPOINT\n");
    return 2;
  }
  char resolved[PATH_MAX];
  if (!realpath(argv[1], resolved)) {
    std::perror(argv[1]);
    return 1;
  }
  backing = resolved;
  mountpoint = argv[2];
  MakeAllDurable();
  if (!Mount(argv[0])) {
    std::fprintf(stderr, "powercut_fs: cannot mount %s\n", mountpoint.c_str());
    return 1;
  }
  std::cout << "ready" << std::endl;
  for (std::string command; std::cin >> command;) {
    if (command == "quit") break;
    if (command == "cut") {
      double keep = 0;
      unsigned seed = 0;
      std::cin >> keep >> seed;
      Unmount();
      const auto [dropped, kept] = CutPower(keep, seed);
      if (!Mount(argv[0])) {
        std::fprintf(stderr, "powercut_fs: cannot mount %s again\n", mountpoint.c_str());
        return 1;
      }
      std::cout << "cut " << dropped << " " << kept << std::endl;
    } else {
      std::cout << "unknown command " << command << std::endl;
    }
  }
  Unmount();
  return 0;
}
