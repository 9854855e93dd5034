// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/destination/folder_destination.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/clock.h"
#include "common/failure.h"
#include "common/unique_fd.h"
#include "server/names.h"
#include "server/server_state.h"
#include "server/store/chunk_files.h"
#include "server/store/hidden_names.h"

namespace velkaro {

namespace fs = std::filesystem;

namespace {

constexpr const char* ASSEMBLY_TAG = hidden::ASSEMBLY_TAG;
constexpr size_t NAME_MAX_BYTES = 255;

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

PublishedFile described(const fs::path& relative, const struct stat& st) {
    PublishedFile out;
    out.location = relative.string();
    out.saved_as = relative.filename().string();
    out.size = static_cast<std::int64_t>(st.st_size);
    out.device = st.st_dev;
    out.inode = st.st_ino;
    return out;
}

}  // namespace

std::string assembly_name(const std::string& filename, const std::string& upload_id) {
    const std::string tail = ASSEMBLY_TAG + upload_id;
    const size_t room = NAME_MAX_BYTES > tail.size() + 1 ? NAME_MAX_BYTES - tail.size() - 1 : 0;
    // Appended piece by piece: GCC 12 warns (-Wrestrict) on a chain of temporaries here.
    std::string name;
    name.reserve(1 + std::min(room, filename.size()) + tail.size());
    name.push_back('.');
    name.append(filename, 0, room);
    name.append(tail);
    return name;
}

PublicationPlan FolderDestination::plan(const std::string& upload_id, const std::string& filename) {
    const LocalDate today = local_date_today();
    const fs::path relative_day = fs::path("final") / today.year / today.month / today.day;
    const fs::path day = state_.final_dir() / today.year / today.month / today.day;
    // final/, YYYY, MM and the day, each one's name on disk before a file is published in it.
    syncs_.make_durable(day, state_.base_dir());
    if (state_.group_read()) {
        // Made private (the server's umask); the group passes through to the finished files.
        for (const fs::path& dir : {day.parent_path().parent_path(), day.parent_path(), day})
            if (::chmod(dir.c_str(), 0750) != 0) throw system_failure(errno, dir.string());
    }
    PublicationPlan out;
    out.build_path = day / assembly_name(filename, upload_id);
    out.notes["day"] = day.string();
    out.notes["relative_day"] = relative_day.string();
    return out;
}

PublishedFile FolderDestination::publish(const PublicationPlan& plan, const BuiltFile& file) {
    const fs::path day = plan.notes.at("day").get<std::string>();
    // Built private; handed on to the group only once it is whole and checked.
    if (state_.group_read() && file.fd >= 0 && ::fchmod(file.fd, 0640) != 0)
        throw system_failure(errno, file.path.string());
    const fs::path path = link_to_unique_path(file.path, day, file.filename);
    PublishedFile out = described(
        fs::path(plan.notes.at("relative_day").get<std::string>()) / path.filename(), file.file);
    try {
        syncs_.sync(day);
    } catch (...) {
        unpublish(out);
        throw;
    }
    return out;
}

void FolderDestination::unpublish(const PublishedFile& published) {
    const fs::path path = state_.base_dir() / published.location;
    struct stat now {};
    if (::lstat(path.c_str(), &now) == 0 && now.st_dev == published.device &&
        now.st_ino == published.inode)
        ::unlink(path.c_str());
}

bool FolderDestination::still_exists(const PublishedFile& published) {
    struct stat st {};
    const fs::path path = state_.base_dir() / published.location;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == published.size;
}

bool FolderDestination::still_same(const PublishedFile& published) {
    struct stat now {};
    const fs::path path = state_.base_dir() / published.location;
    if (::stat(path.c_str(), &now) != 0) throw system_failure(errno, path.string());
    return now.st_dev == published.device && now.st_ino == published.inode &&
           now.st_size == published.size;
}

std::optional<PublishedFile> FolderDestination::find_published(const Json& notes,
                                                               const fs::path& built) {
    if (!notes.is_object() || !notes.value("day", Json()).is_string()) return std::nullopt;
    const fs::path day = notes["day"].get<std::string>();
    struct stat st {};
    if (::lstat(built.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink < 2)
        return std::nullopt;
    // Linked already: the finished file is the other name of it in the day folder.
    std::error_code ec;
    for (fs::directory_iterator it(day, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat other {};
        if (it->path() == built || ::lstat(it->path().c_str(), &other) != 0 ||
            !same_file(other, st))
            continue;
        UniqueFd file(::open(built.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file) throw system_failure(errno, built.string());
        sync_file(file.get(), built);
        sync_folder(day);
        return described(fs::path(notes.value("relative_day", "")) / it->path().filename(), st);
    }
    return std::nullopt;
}

void FolderDestination::discard_build(const fs::path& built) { ::unlink(built.c_str()); }

std::string FolderDestination::saved_path(const PublishedFile& published) {
    return (state_.base_dir() / published.location).string();
}

}  // namespace velkaro
