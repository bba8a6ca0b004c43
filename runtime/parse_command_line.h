// How every program with a CLI11 command line ends its parsing: --help
// printed on standard output (status 0), a wrong option or value said in
// one line naming the program (status 1), or on with the run.
#ifndef QUILLMOR_RUNTIME_PARSE_COMMAND_LINE_H
#define QUILLMOR_RUNTIME_PARSE_COMMAND_LINE_H

#include <CLI/CLI.hpp>

#include <iostream>
#include <optional>
#include <string>

namespace runtime {

// Parses argv into `app`; empty when the program goes on, else the status
// it exits with.
inline std::optional<int> parseCommandLine(CLI::App& app, int argc, char** argv,
                                           const std::string& program) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << program << ": " << e.what() << " (see --help)" << std::endl;
    return 1;
  }
  return std::nullopt;
}

} // namespace runtime

#endif // QUILLMOR_RUNTIME_PARSE_COMMAND_LINE_H
