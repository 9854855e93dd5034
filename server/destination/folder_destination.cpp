// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/destination/folder_destination.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "common/clock.h"
#include "common/failure.h"
#include "common/unique_fd.h"
#include "server/names.h"
#include "server/server_state.h"
#include "server/store/chunk_files.h"
#include "server/store/folder_handle.h"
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
    const fs::path day_path = state_.final_dir() / today.year / today.month / today.day;
    // final/, YYYY, MM and the day made one below the other, each refused when a link: a day
    // folder planted as a link would have the file built and published elsewhere.
    const FolderHandle base = FolderHandle::open_path(state_.base_dir());
    bool made[4] = {};
    FolderHandle final_dir = base.make("final", &made[0]);
    FolderHandle year = final_dir.make(today.year, &made[1]);
    FolderHandle month = year.make(today.month, &made[2]);
    auto day = std::make_shared<FolderHandle>(month.make(today.day, &made[3]));
    // Each one's name on disk before a file is published in it. Every parent on the way is
    // synced, made now or not, unless the day is known on disk already: another request may have
    // made a folder a moment ago and not synced its parent yet. Each sync is shared.
    if (made[0] || made[1] || made[2] || made[3] || !syncs_.known_durable(day_path)) {
        syncs_.sync(month);
        syncs_.sync(year);
        syncs_.sync(final_dir);
        syncs_.sync(base);
        syncs_.mark_durable(day_path);
    }
    if (state_.group_read()) {
        // Made private (the server's umask); the group passes through to the finished files.
        for (const FolderHandle* dir : {&year, &month, day.get()})
            if (::fchmod(dir->fd(), 0750) != 0) throw system_failure(errno, dir->path().string());
    }
    PublicationPlan out;
    out.build_path = day_path / assembly_name(filename, upload_id);
    out.build_folder = std::move(day);
    out.notes["day"] = day_path.string();
    out.notes["relative_day"] = relative_day.string();
    return out;
}

std::optional<FolderHandle> FolderDestination::folder_of(const fs::path& path) const {
    const fs::path base = state_.base_dir();
    const fs::path relative = path.parent_path().lexically_relative(base);
    if (relative.empty() || *relative.begin() == "..")
        return FolderHandle::open_path(path.parent_path());
    return FolderHandle::open_path(base).open_relative(relative);
}

PublishedFile FolderDestination::publish(const PublicationPlan& plan, const BuiltFile& file) {
    const fs::path day = plan.notes.at("day").get<std::string>();
    // Built private; handed on to the group only once it is whole and checked.
    if (state_.group_read() && file.fd >= 0 && ::fchmod(file.fd, 0640) != 0)
        throw system_failure(errno, file.path.string());
    std::shared_ptr<const FolderHandle> day_folder = plan.build_folder;
    if (!day_folder) {
        auto opened = folder_of(day / ".");
        if (!opened) throw system_failure(ENOENT, day.string());
        day_folder = std::make_shared<FolderHandle>(std::move(*opened));
    }
    std::optional<FolderHandle> source;
    if (file.folder < 0) {
        source = folder_of(file.path);
        if (!source) throw system_failure(ENOENT, file.path.string());
    }
    const std::string name =
        link_to_unique_name(file.folder >= 0 ? file.folder : source->fd(),
                            file.folder >= 0 ? file.name : file.path.filename().string(),
                            day_folder->fd(), day, file.filename);
    PublishedFile out =
        described(fs::path(plan.notes.at("relative_day").get<std::string>()) / name, file.file);
    try {
        syncs_.sync(*day_folder);
    } catch (...) {
        unpublish(out);
        throw;
    }
    return out;
}

void FolderDestination::unpublish(const PublishedFile& published) {
    const fs::path path = state_.base_dir() / published.location;
    try {
        const auto day = folder_of(path);
        const std::string name = path.filename().string();
        struct stat now {};
        if (day && day->stat(name, now) && now.st_dev == published.device &&
            now.st_ino == published.inode)
            day->unlink(name);
    } catch (const LinkRefusal&) {
        // Never removed through a link: what it points to is not the server's.
    }
}

bool FolderDestination::still_exists(const PublishedFile& published) {
    const fs::path path = state_.base_dir() / published.location;
    try {
        const auto day = folder_of(path);
        struct stat st {};
        return day && day->stat(path.filename().string(), st) && S_ISREG(st.st_mode) &&
               st.st_size == published.size;
    } catch (const LinkRefusal&) {
        return false;
    }
}

bool FolderDestination::still_same(const PublishedFile& published) {
    const fs::path path = state_.base_dir() / published.location;
    const auto day = folder_of(path);
    struct stat now {};
    if (!day) throw system_failure(ENOENT, path.string());
    if (!day->stat(path.filename().string(), now)) throw system_failure(errno, path.string());
    return S_ISREG(now.st_mode) && now.st_dev == published.device &&
           now.st_ino == published.inode && now.st_size == published.size;
}

std::optional<PublishedFile> FolderDestination::find_published(const Json& notes,
                                                               const fs::path& built) {
    if (!notes.is_object() || !notes.value("day", Json()).is_string()) return std::nullopt;
    const fs::path day_path = notes["day"].get<std::string>();
    const auto built_folder = folder_of(built);
    if (!built_folder) return std::nullopt;
    const std::string built_name = built.filename().string();
    struct stat st {};
    if (!built_folder->stat(built_name, st) || !S_ISREG(st.st_mode) || st.st_nlink < 2)
        return std::nullopt;
    const auto day = folder_of(day_path / ".");
    if (!day) return std::nullopt;
    // Linked already: the finished file is the other name of it in the day folder.
    for (const std::string& name : day->names()) {
        struct stat other {};
        if (day_path / name == built || !day->stat(name, other) || !same_file(other, st)) continue;
        UniqueFd file(built_folder->open_file(built_name, O_RDONLY));
        if (!file) throw system_failure(errno, built.string());
        sync_file(file.get(), built);
        day->sync();
        return described(fs::path(notes.value("relative_day", "")) / name, st);
    }
    return std::nullopt;
}

void FolderDestination::discard_build(const fs::path& built) {
    try {
        if (const auto folder = folder_of(built)) folder->unlink(built.filename().string());
    } catch (const std::exception&) {
        // Left where it is: a folder that is not the server's, or out of reach.
    }
}

std::string FolderDestination::saved_path(const PublishedFile& published) {
    return (state_.base_dir() / published.location).string();
}

}  // namespace velkaro
