// Command lines of the training programs. They keep the single-dash option
// syntax of the established cascade tools ("-vec out.vec -w 24"), so that
// existing training scripts run unchanged; one table-driven parser serves
// them all and gives each its --help.
#ifndef QUILLMOR_TRAINING_COMMAND_LINE_H
#define QUILLMOR_TRAINING_COMMAND_LINE_H

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace training {

class CommandLine {
public:
  // `program` names the program in messages; `summary` is the first line of
  // its help.
  CommandLine(std::string program, std::string summary);

  // Options taking a value. `required` options must be given; the others
  // keep the value their target holds beforehand, which the help shows as
  // the default. Whole numbers and decimals must lie in [min, max].
  // `shape` names the value's form in the help (FILE, LIST, ...).
  void text(const std::string& name, const std::string& shape, std::string* target,
            const std::string& help, bool required = false);
  void whole(const std::string& name, int* target, const std::string& help, int min, int max,
             bool required = false);
  void decimal(const std::string& name, double* target, const std::string& help, double min,
               double max);
  // An option whose value `read` checks and stores itself; it returns false
  // for a value it cannot use. `shape` shows the value's form in the help.
  void custom(const std::string& name, const std::string& shape, const std::string& help,
              std::function<bool(const std::string&)> read, const std::string& shown);
  // An option without a value.
  void flag(const std::string& name, bool* target, const std::string& help);

  enum class Outcome { Run, Help, Error };

  // Reads the arguments after argv[0]. Error leaves one line in error():
  // an unknown option, a missing or unusable value, a missing required
  // option. Help when any argument is "-help" or "--help" ("-h" is the
  // sample height in these tools).
  Outcome parse(int argc, const char* const* argv);

  const std::string& error() const { return error_; }
  std::string help() const;

  // Parses, and prints what a program prints when it is not to run: the
  // help on standard output, the error line on standard error. Returns the
  // status to exit with then (0 after the help, 1 after an error), nothing
  // when the program is to run.
  std::optional<int> parseOrStatus(int argc, const char* const* argv);

private:
  struct Option {
    std::string name, shape, help, shown;
    bool takesValue = true;
    bool required = false;
    bool seen = false;
    std::function<bool(const std::string&)> read;
  };
  Option* find(const std::string& name);

  std::string program_, summary_, error_;
  std::vector<Option> options_;
};

// Parses a whole decimal integer (optional sign, digits, nothing else).
bool parseWhole(const std::string& text, long long& value);

// Parses a whole decimal number as strtod does, with nothing left over and a
// finite result.
bool parseDecimal(const std::string& text, double& value);

} // namespace training

#endif // QUILLMOR_TRAINING_COMMAND_LINE_H
