// The command-line reader of the package tools (tov, updatectl): one way of reading options for
// every command of both.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace tools {

// An option a command takes. `value` names its argument ("DIR"), or is null for a flag.
struct OptionSpec {
  const char* name;
  const char* value;
};

// What went wrong on a command line, for the tool to say in its own words.
enum class LineProblem {
  kNone,
  kUnknownOption,  // `option`: the argument as given
  kMissingValue,   // `option`: the option's name; `value_name`: what it needs
  kUnwantedValue,  // `option`: a flag given as "--flag=VALUE"
};

// A command's arguments, read. `options` holds the options given with their values ("" for a
// flag; the last one counts when an option repeats), `words` the other arguments in order.
struct ReadLine {
  std::map<std::string, std::string> options;
  // Every value of each option, in the order given (for an option that may repeat).
  std::map<std::string, std::vector<std::string>> all_values;
  std::vector<std::string> words;
  bool help = false;     // "-h" or "--help" stood among the options
  bool version = false;  // "--version" stood among the options
  LineProblem problem = LineProblem::kNone;  // the first one
  std::string option;
  const char* value_name = nullptr;

  bool Has(const char* name) const { return options.count(name) != 0; }
  std::string Get(const char* name, const std::string& fallback = "") const;
  std::vector<std::string> GetAll(const char* name) const;
};

// Reads `args` (the command's arguments, without its name). An option's value is the next
// argument or follows "=" ("--codec xz", "--codec=xz"); a one-letter option's value may also be
// joined to it ("-j 4", "-j4"). "--" ends the options, and so does the first word when
// `options_before_words` (a command that takes another command's arguments after its own);
// otherwise options may stand anywhere. "-" alone is a word. Reading goes on after a problem, so
// that help and version are seen wherever they stand among the options.
ReadLine ReadCommandLine(const std::vector<std::string>& args, const std::vector<OptionSpec>& known,
                         bool options_before_words = false);

// Parses a "-j" value: a whole number from 1 to 4096.
bool ParseJobs(const std::string& text, int* jobs);
// The number of jobs by default: one per core.
int DefaultJobs();

// Prints "PROGRAM VERSION" (the project's version) to standard output.
void PrintVersion(const char* program);

}  // namespace tools
