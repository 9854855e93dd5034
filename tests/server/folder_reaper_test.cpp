#include "server/folder_reaper.h"

#include <gtest/gtest.h>

#include <set>

#include "tests/support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

TEST(FolderReaper, MovesTheFolderOutAtOnceAndRemovesItLater) {
    TempDir base;
    fs::create_directories(base / "temp" / "up1");
    FolderReaper reaper;
    reaper.remove(base / "temp" / "up1", base.path());
    EXPECT_TRUE(fs::is_empty(base / "temp"));
    reaper.wait_idle();
    EXPECT_EQ(names_in(base.path()), std::set<std::string>{"temp"});
}

TEST(FolderReaper, RemovesInPlaceWhatCannotBeMoved) {
    TempDir base;
    fs::create_directories(base / "temp" / "up1");
    FolderReaper reaper;
    reaper.remove(base / "temp" / "up1", base / "no-such-folder");
    EXPECT_TRUE(fs::is_empty(base / "temp"));
    EXPECT_EQ(names_in(base.path()), std::set<std::string>{"temp"});
}

TEST(FolderReaper, ClearsWhatAnEarlierProcessLeftParked) {
    TempDir base;
    fs::create_directories(base / (std::string(FolderReaper::PARKED_PREFIX) + "1-7"));
    fs::create_directories(base / (std::string(FolderReaper::PARKED_PREFIX) + "1-8"));
    // Only empty folders go, and only under the parking names.
    write_file(base / (std::string(FolderReaper::PARKED_PREFIX) + "1-8") / "kept", "x");
    fs::create_directories(base / ".other");
    fs::create_directories(base / "temp" / "up1");
    FolderReaper reaper;
    reaper.remove(base / "temp" / "up1", base.path());
    reaper.wait_idle();
    EXPECT_EQ(names_in(base.path()),
              (std::set<std::string>{"temp", ".other", std::string(FolderReaper::PARKED_PREFIX) + "1-8"}));
}

TEST(FolderReaper, RemovesWhatIsQueuedBeforeItStops) {
    TempDir base;
    {
        FolderReaper reaper;
        for (int i = 0; i < 20; ++i) {
            fs::create_directories(base / "temp" / std::to_string(i));
            reaper.remove(base / "temp" / std::to_string(i), base.path());
        }
    }
    EXPECT_EQ(names_in(base.path()), std::set<std::string>{"temp"});
}

}  // namespace
}  // namespace velkaro
