// The subcommands of tov. Each takes its own arguments (argv[0] is the subcommand's name) and
// returns the process exit code.
#pragma once

namespace tov {

int CreateCommand(int argc, char** argv);
int ListCommand(int argc, char** argv);
int ExtractCommand(int argc, char** argv);
int DiffCommand(int argc, char** argv);
int PatchCommand(int argc, char** argv);
int PackageCommand(int argc, char** argv);
int ReleaseCommand(int argc, char** argv);
int PublishCommand(int argc, char** argv);
int VerifyCommand(int argc, char** argv);
int VerifySignatureCommand(int argc, char** argv);

}  // namespace tov
