// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the server tests look at in a base folder: today's day folder and every file under a folder.

#include <filesystem>
#include <set>
#include <string>

#include "common/clock.h"

namespace velkaro::testing {

inline std::filesystem::path day_folder(const std::filesystem::path& base) {
    const LocalDate d = local_date_today();
    return base / "final" / d.year / d.month / d.day;
}

// Every file under the folder (names relative to it), hidden ones included.
inline std::set<std::string> files_under(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::set<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (!e.is_directory()) out.insert(fs::relative(e.path(), dir).string());
    return out;
}

}  // namespace velkaro::testing
