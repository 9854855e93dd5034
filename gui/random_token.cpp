// SPDX-License-Identifier: GPL-3.0-or-later
#include "gui/random_token.h"

#include <QRandomGenerator>

namespace velkaro {

QString random_token() {
    static const char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // 64 symbols: six bits of each random byte pick one, with no bias.
    QString out;
    out.reserve(RANDOM_TOKEN_LENGTH);
    QRandomGenerator* source = QRandomGenerator::system();
    for (int i = 0; i < RANDOM_TOKEN_LENGTH; ++i)
        out.append(QLatin1Char(ALPHABET[source->generate() & 63U]));
    return out;
}

}  // namespace velkaro
