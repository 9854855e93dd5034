// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/destination/folder_destination.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "common/at_once.h"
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
    PublicationPlan out;
    out.build_path = day_path / assembly_name(filename, upload_id);
    out.notes["day"] = day_path.string();
    out.notes["relative_day"] = relative_day.string();
    // The day's folder is walked to once and then held: each later file costs one stat of it.
    if (auto held = held_day(day_path); held && syncs_.known_durable(day_path)) {
        out.build_folder = std::move(held);
        return out;
    }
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
    hold_day(day_path, day);
    out.build_folder = std::move(day);
    return out;
}

std::shared_ptr<const FolderHandle> FolderDestination::held_day(const fs::path& day_path) const {
    HeldDay held;
    {
        std::lock_guard<std::mutex> lock(held_mutex_);
        if (!held_.folder || held_.path != day_path) return nullptr;
        held = held_;
    }
    // Still the folder at its name: one moved, removed or replaced (by the operator, or by a
    // link) is walked to again.
    struct stat now {};
    if (::fstatat(AT_FDCWD, day_path.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(now.st_mode) && now.st_dev == held.device && now.st_ino == held.inode)
        return held.folder;
    std::lock_guard<std::mutex> lock(held_mutex_);
    if (held_.folder == held.folder) held_ = HeldDay{};
    return nullptr;
}

void FolderDestination::hold_day(const fs::path& day_path,
                                 const std::shared_ptr<const FolderHandle>& day) const {
    struct stat st {};
    if (::fstat(day->fd(), &st) != 0) return;
    std::lock_guard<std::mutex> lock(held_mutex_);
    held_ = HeldDay{day_path, day, st.st_dev, st.st_ino};
}

std::shared_ptr<const FolderHandle> FolderDestination::folder_of(const fs::path& path) const {
    const fs::path folder = path.parent_path();
    if (auto held = held_day(folder)) return held;
    const fs::path base = state_.base_dir();
    const fs::path relative = folder.lexically_relative(base);
    std::optional<FolderHandle> opened =
        relative.empty() || *relative.begin() == ".."
            ? std::optional<FolderHandle>(FolderHandle::open_path(folder))
            : FolderHandle::open_path(base).open_relative(relative);
    if (!opened) return nullptr;
    return std::make_shared<const FolderHandle>(std::move(*opened));
}

PublishedFile FolderDestination::publish(const PublicationPlan& plan, const BuiltFile& file,
                                         const AlongPublication& along) {
    const fs::path day = plan.notes.at("day").get<std::string>();
    // Built private; handed on to the group only once it is whole and checked.
    if (state_.group_read() && file.fd >= 0 && ::fchmod(file.fd, 0640) != 0)
        throw system_failure(errno, file.path.string());
    std::shared_ptr<const FolderHandle> day_folder = plan.build_folder;
    if (!day_folder) {
        day_folder = folder_of(day / ".");
        if (!day_folder) throw system_failure(ENOENT, day.string());
    }
    std::shared_ptr<const FolderHandle> source;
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
        at_once({[&] { syncs_.sync(*day_folder); }, [&] { along(out); }});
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

bool FolderDestination::build_exists(const fs::path& built) {
    try {
        const auto folder = folder_of(built);
        struct stat st {};
        return folder && folder->stat(built.filename().string(), st);
    } catch (const LinkRefusal&) {
        return false;
    }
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
