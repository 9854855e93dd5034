#pragma once

// What `velkaro serve` and `velkaro send` share: the usage error, the option loop, the token
// and the stop signals.

#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/unique_fd.h"

namespace velkaro::cli {

// A mistake on the command line: the command prints it and exits with 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The text without ASCII white space at either end.
std::string trim(const std::string& text);

struct CommonOptions {
    bool help = false;
    std::optional<std::string> token_file;
};

// Gives the value of the option being read ("--name value" or "--name=value").
using TakeValue = std::function<std::string()>;
// Reads the command's own option `name`; false when the command has none of that name.
using OptionReader = std::function<bool(const std::string& name, const TakeValue& take_value)>;
// Takes an argument that is no option.
using OperandReader = std::function<void(const std::string& arg)>;

// Reads argv[1..]. "--help" or "-h" sets `help` and stops; "--token-file" and the refusal of
// "--token" are handled here. Without `operand`, arguments that are no option are refused;
// with it, "--" makes every later argument one.
CommonOptions read_options(int argc, char** argv, const OptionReader& option,
                           const OperandReader& operand = {});

// Whether the token that comes with the program (DEFAULT_TOKEN) may be used.
enum class TokenRule { any, not_the_default };

// The token from the --token-file file or else the VELKARO_TOKEN variable, trimmed; never from
// the command line, which other users of the machine can read. A token file that group or others
// may read or write is refused, with the chmod that mends it.
std::string read_token(const CommonOptions& options, TokenRule rule = TokenRule::any);

// The start every command shares: `parse` reads the command line (the command's own options and
// the common ones it returns), then the token is read. Returns the exit code when the command
// ends here: 0 after printing `usage` for --help, 2 after printing a usage error as
// "velkaro {command}: {error}{hint}".
std::optional<int> read_command_line(const char* command, const char* usage, const char* hint,
                                     const std::function<CommonOptions()>& parse,
                                     std::string& token, TokenRule rule = TokenRule::any);

// Blocks `signals` on this thread (threads started later inherit the mask) and returns a
// descriptor that reads them as events, made with the signalfd `flags`; an empty one, with
// errno set, when it cannot be made.
UniqueFd block_into_descriptor(std::initializer_list<int> signals, int flags);

}  // namespace velkaro::cli
