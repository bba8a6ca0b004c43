/*
 * Parses single-dash options from a table, where each registration method adds an Option whose
 * `read` closure checks a value and stores it through the caller's pointer, so every target must
 * outlive parse. parse looks for a help request first, then reads the arguments left to right and
 * finally checks the required options. help renders the same table as a usage line and an aligned
 * list.
 */
#include "command_line.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>

namespace training {

bool parseWhole(const std::string& text, long long& value) {
  if (text.empty())
    return false;
  // A lone sign is refused below, and every character after the sign must be a digit, so " 5",
  // "0x1F" or "1e3" fail before strtoll sees them.
  std::size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (i == text.size())
    return false;
  for (std::size_t k = i; k < text.size(); ++k)
    if (text[k] < '0' || text[k] > '9')
      return false;
  // strtoll sets ERANGE on overflow but never clears errno, so it is reset here;
  // "99999999999999999999" passes the digit check and fails on this.
  errno = 0;
  char* end = nullptr;
  value = std::strtoll(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0';
}

bool parseDecimal(const std::string& text, double& value) {
  // strtod would skip leading whitespace silently, so it is refused here; trailing text fails on
  // *end, and isfinite rejects "inf" and "nan", which strtod accepts.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
    return false;
  errno = 0;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return errno == 0 && *end == '\0' && std::isfinite(value);
}

CommandLine::CommandLine(std::string program, std::string summary)
    : program_(std::move(program)), summary_(std::move(summary)) {}

void CommandLine::text(const std::string& name, const std::string& shape, std::string* target,
                       const std::string& help, bool required) {
  Option o;
  o.name = name;
  o.shape = shape;
  o.help = help;
  // The target's value at registration is what the help shows as the default, so it must already
  // hold that default.
  o.shown = *target;
  o.required = required;
  o.read = [target](const std::string& v) {
    *target = v;
    return true;
  };
  options_.push_back(std::move(o));
}

void CommandLine::whole(const std::string& name, int* target, const std::string& help, int min,
                        int max, bool required) {
  Option o;
  o.name = name;
  o.shape = "N";
  o.help = help + " (" + std::to_string(min) + " to " + std::to_string(max) + ")";
  o.shown = required ? "" : std::to_string(*target);
  o.required = required;
  o.read = [target, min, max](const std::string& v) {
    long long n = 0;
    // The check is done in long long, so a value such as 5000000000 is refused against min and max
    // before the narrowing cast, which then always fits.
    if (!parseWhole(v, n) || n < min || n > max)
      return false;
    *target = static_cast<int>(n);
    return true;
  };
  options_.push_back(std::move(o));
}

void CommandLine::decimal(const std::string& name, double* target, const std::string& help,
                          double min, double max) {
  std::ostringstream range, shown;
  range << " (" << min << " to " << max << ")";
  shown << *target;
  Option o;
  o.name = name;
  o.shape = "X";
  o.help = help + range.str();
  o.shown = shown.str();
  o.read = [target, min, max](const std::string& v) {
    double x = 0;
    if (!parseDecimal(v, x) || x < min || x > max)
      return false;
    *target = x;
    return true;
  };
  options_.push_back(std::move(o));
}

void CommandLine::custom(const std::string& name, const std::string& shape,
                         const std::string& help, std::function<bool(const std::string&)> read,
                         const std::string& shown) {
  Option o;
  o.name = name;
  o.shape = shape;
  o.help = help;
  o.shown = shown;
  o.read = std::move(read);
  options_.push_back(std::move(o));
}

void CommandLine::flag(const std::string& name, bool* target, const std::string& help) {
  Option o;
  o.name = name;
  o.help = help;
  // parse passes an empty string to a flag's read; nothing ever sets the target back to false, so
  // its initial value is the default.
  o.takesValue = false;
  o.read = [target](const std::string&) {
    *target = true;
    return true;
  };
  options_.push_back(std::move(o));
}

CommandLine::Option* CommandLine::find(const std::string& name) {
  for (Option& o : options_)
    if (o.name == name)
      return &o;
  return nullptr;
}

CommandLine::Outcome CommandLine::parse(int argc, const char* const* argv) {
  // Help is looked for before anything else, so "-w abc --help" prints the help rather than an
  // error.
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "-help" || std::string(argv[i]) == "--help")
      return Outcome::Help;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The dash is stripped for the lookup; a bare "-" or an argument without a dash is unknown.
    Option* o = arg.size() > 1 && arg[0] == '-' ? find(arg.substr(1)) : nullptr;
    if (!o) {
      error_ = program_ + ": unknown argument \"" + arg + "\" (see " + program_ + " --help)";
      return Outcome::Error;
    }
    std::string value;
    if (o->takesValue) {
      if (i + 1 == argc) {
        error_ = program_ + ": " + arg + " needs a value";
        return Outcome::Error;
      }
      // The next argument is taken as the value even when it starts with a dash, so "-w -5" reads
      // -5; a repeated option is read again, and its last value stays.
      value = argv[++i];
    }
    if (!o->read(value)) {
      error_ = program_ + ": " + arg + " \"" + value + "\" is not usable: " + o->help;
      return Outcome::Error;
    }
    o->seen = true;
  }
  // Required options are checked only after all arguments, in registration order, so the first
  // missing one is reported.
  for (const Option& o : options_)
    if (o.required && !o.seen) {
      error_ = program_ + ": -" + o.name + " is required (see " + program_ + " --help)";
      return Outcome::Error;
    }
  return Outcome::Run;
}

std::optional<int> CommandLine::parseOrStatus(int argc, const char* const* argv) {
  switch (parse(argc, argv)) {
  case Outcome::Help:
    std::cout << help();
    return 0;
  case Outcome::Error:
    std::cerr << error() << std::endl;
    return 1;
  case Outcome::Run:
    break;
  }
  return std::nullopt;
}

std::string CommandLine::help() const {
  std::ostringstream out;
  out << summary_ << "\n\nusage: " << program_;
  for (const Option& o : options_) {
    out << ' ' << (o.required ? "" : "[") << '-' << o.name;
    if (o.takesValue)
      out << ' ' << o.shape;
    out << (o.required ? "" : "]");
  }
  out << "\n\n";
  for (const Option& o : options_) {
    std::string head = "  -" + o.name + (o.takesValue ? " " + o.shape : "");
    // Heads are padded to 24 columns, and a longer head puts its help on the next line, indented
    // by 24 spaces; the hand-written -help line keeps the same width.
    if (head.size() < 24)
      head.resize(24, ' ');
    else
      head += "\n" + std::string(24, ' ');
    out << head << o.help;
    if (!o.required && o.takesValue && !o.shown.empty())
      out << "; default " << o.shown;
    out << '\n';
  }
  out << "  -help                 this text\n";
  return out.str();
}

} // namespace training
