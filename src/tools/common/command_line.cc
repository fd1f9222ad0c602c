/*
 * Sorts a command's arguments into options, words and the help and version flags in a single pass,
 * looking each option up in the table the command supplies. A problem does not end the pass: Note
 * keeps the first one in the result, where the caller has to look for it. An accepted option is
 * recorded in both maps, so Get sees its last value and GetAll its whole list.
 */
#include "tools/common/command_line.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tools {

std::string ReadLine::Get(const char* name, const std::string& fallback) const {
  auto it = options.find(name);
  return it == options.end() ? fallback : it->second;
}

std::vector<std::string> ReadLine::GetAll(const char* name) const {
  auto it = all_values.find(name);
  return it == all_values.end() ? std::vector<std::string>() : it->second;
}

namespace {

const OptionSpec* Find(const std::vector<OptionSpec>& known, const std::string& name) {
  for (const OptionSpec& k : known) {
    if (name == k.name) return &k;
  }
  return nullptr;
}

void Note(ReadLine* line, LineProblem problem, const std::string& option,
          const char* value_name = nullptr) {
  if (line->problem != LineProblem::kNone) return;
  line->problem = problem;
  line->option = option;
  line->value_name = value_name;
}

}  // namespace

ReadLine ReadCommandLine(const std::vector<std::string>& args, const std::vector<OptionSpec>& known,
                         bool options_before_words) {
  ReadLine line;
  bool options_end = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument and a lone "-" are too short to be options. After the options have ended,
    // even "--" lands here as a word.
    if (options_end || arg.size() < 2 || arg[0] != '-') {
      line.words.push_back(arg);
      if (options_before_words) options_end = true;
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      line.help = true;
      continue;
    }
    if (arg == "--version") {
      line.version = true;
      continue;
    }
    // The option's name, and its value when it is joined to it.
    std::string name = arg;
    bool joined = false;
    std::string value;
    // The whole argument is tried first, so an exact name wins over reading it as a name with a
    // joined value.
    const OptionSpec* option = Find(known, arg);
    if (!option && arg[1] == '-') {
      // Splits at the first "=": "--set=a=b" gives the value "a=b", and "--set=" gives an empty
      // value, not a missing one.
      size_t equals = arg.find('=');
      if (equals != std::string::npos) {
        name = arg.substr(0, equals);
        value = arg.substr(equals + 1);
        joined = true;
        option = Find(known, name);
      }
    } else if (!option) {
      // "-j4" becomes "-j" with "4". Only options that take a value match this way, so flags
      // cannot be bundled: "-ab" is unknown even if "-a" is a flag.
      option = Find(known, arg.substr(0, 2));
      if (option && option->value) {
        name = arg.substr(0, 2);
        value = arg.substr(2);
        joined = true;
      } else {
        option = nullptr;
      }
    }
    if (!option) {
      Note(&line, LineProblem::kUnknownOption, arg);
      continue;
    }
    if (!option->value) {
      if (joined) {
        Note(&line, LineProblem::kUnwantedValue, name);
        continue;
      }
      line.options[name] = "";
      line.all_values[name].push_back("");
      continue;
    }
    if (!joined) {
      if (i + 1 >= args.size()) {
        Note(&line, LineProblem::kMissingValue, name, option->value);
        continue;
      }
      // The next argument is taken whatever it looks like, so in "-j --help" the value is "--help"
      // and help stays unset.
      value = args[++i];
    }
    line.options[name] = value;
    line.all_values[name].push_back(value);
  }
  return line;
}

bool ParseJobs(const std::string& text, int* jobs) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success.
  errno = 0;
  long n = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || n < 1 || n > 4096) return false;
  *jobs = static_cast<int>(n);
  return true;
}

// hardware_concurrency returns 0 when the count is unknown, hence the minimum of 1.
int DefaultJobs() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

void PrintVersion(const char* program) { std::printf("%s %s\n", program, UPDATER_TOOLS_VERSION); }

}  // namespace tools
