#include "server/store/folder_reaper.h"

#include <gtest/gtest.h>
#include <unistd.h>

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

// `dir` handed to the reaper, parked in `park`, both held open as the store holds them.
void hand_over(FolderReaper& reaper, const fs::path& dir, const fs::path& park) {
    reaper.remove(FolderHandle::open_path(dir.parent_path()), dir.filename().string(),
                  std::make_shared<const FolderHandle>(FolderHandle::open_path(park)));
}

// The hidden folder a running reaper removes folders in.
std::string bin() { return FolderReaper::PARKED_PREFIX + std::to_string(::getpid()); }

TEST(FolderReaper, MovesTheFolderOutAtOnceAndRemovesItLater) {
    TempDir base;
    fs::create_directories(base / "temp" / "up1");
    {
        FolderReaper reaper;
        hand_over(reaper, base / "temp" / "up1", base.path());
        EXPECT_TRUE(fs::is_empty(base / "temp"));
        reaper.wait_idle();
        EXPECT_EQ(names_in(base.path()), (std::set<std::string>{"temp", bin()}));
        EXPECT_TRUE(fs::is_empty(base / bin()));
    }
    EXPECT_EQ(names_in(base.path()), std::set<std::string>{"temp"});
}

TEST(FolderReaper, RemovesInPlaceWhatCannotBeMoved) {
    TempDir base;
    fs::create_directories(base / "temp" / "up1");
    // The park is gone once held open: nothing can be moved into it.
    fs::create_directories(base / "park");
    auto park = std::make_shared<const FolderHandle>(FolderHandle::open_path(base / "park"));
    fs::remove(base / "park");
    FolderReaper reaper;
    reaper.remove(FolderHandle::open_path(base / "temp"), "up1", park);
    EXPECT_TRUE(fs::is_empty(base / "temp"));
    EXPECT_EQ(names_in(base.path()), std::set<std::string>{"temp"});
}

TEST(FolderReaper, ClearsWhatAnEarlierProcessLeftParked) {
    TempDir base;
    const std::string old = std::string(FolderReaper::PARKED_PREFIX) + "1";
    fs::create_directories(base / (old + "-7"));
    fs::create_directories(base / old / "3" / "inner");  // a bin with a folder still in it
    fs::create_directories(base / (old + "-8"));
    write_file(base / (old + "-8") / "kept", "x");  // only empty folders are ever removed
    fs::create_directories(base / ".other");
    fs::create_directories(base / "temp" / "up1");
    {
        FolderReaper reaper;
        hand_over(reaper, base / "temp" / "up1", base.path());
        reaper.wait_idle();
    }
    std::set<std::string> left = names_in(base.path());
    EXPECT_EQ(left.count("temp") + left.count(".other"), 2u);
    EXPECT_EQ(left.count(old + "-7") + left.count(old), 0u);
    // The folder holding a file is kept, wherever the reaper left it.
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(base.path()))
        files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
}

TEST(FolderReaper, RemovesWhatIsQueuedBeforeItStops) {
    TempDir base;
    {
        FolderReaper reaper;
        for (int i = 0; i < 20; ++i) {
            fs::create_directories(base / "temp" / std::to_string(i));
            hand_over(reaper, base / "temp" / std::to_string(i), base.path());
        }
    }
    EXPECT_EQ(names_in(base.path()), std::set<std::string>{"temp"});
}

}  // namespace
}  // namespace velkaro
