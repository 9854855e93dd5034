// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The store's access key and secret: from a file only its owner may read (the same rule as the
// token file), or from AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY; never from a command line,
// and never shown.

#include <optional>
#include <string>

namespace velkaro::s3 {

struct Credentials {
    std::string access_key;
    std::string secret_key;
};

// The file holds lines "AWS_ACCESS_KEY_ID=..." and "AWS_SECRET_ACCESS_KEY=..." (the form of a
// systemd environment file; "export ", quotes, blanks around "=", lower-case names, "#" comments
// and "[section]" lines are also read, so an AWS credentials file with one profile serves too).
// Fails with a message naming the file or the variable that is missing; never quotes a secret.
Credentials read_credentials(const std::optional<std::string>& file);

// The same from a text, for tests.
Credentials parse_credentials(const std::string& text, const std::string& source);

}  // namespace velkaro::s3
