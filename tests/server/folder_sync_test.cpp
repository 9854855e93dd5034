// Day-folder syncs shared by finalisations that finish together: every caller returns only once a
// sync that covers its name has ended, and a failed sync fails every name it was to cover.

#include "server/store/folder_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "common/failure.h"
#include "tests/support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Callers that make a name and sync at the same moment, each through its own thread.
std::vector<std::future<void>> together(int count, const std::function<void(int)>& caller) {
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::vector<std::future<void>> out;
    for (int i = 0; i < count; ++i)
        out.push_back(std::async(std::launch::async, [caller, start, i] {
            start.wait();
            caller(i);
        }));
    go.set_value();
    return out;
}

TEST(FolderSyncs, EveryCallerReturnsOnceItsNameIsCoveredOrWithTheFailureThatCoveredIt) {
    TempDir dir;
    FolderSyncs syncs;
    const fs::path day = dir / "day";
    fs::create_directories(day);
    // Together into one folder, and into another at the same time.
    for (auto& done : together(24, [&](int i) {
             const fs::path folder = i % 3 == 0 ? dir / "other" : day;
             write_file(folder / ("f" + std::to_string(i)), "x");
             syncs.sync(folder);
         }))
        EXPECT_NO_THROW(done.get());
    EXPECT_EQ(std::distance(fs::directory_iterator(day), fs::directory_iterator()), 16);

    // A folder that cannot be synced: every caller hears the system's words, none hangs.
    const fs::path gone = dir / "gone";
    for (auto& done : together(8, [&](int) { syncs.sync(gone); })) {
        try {
            done.get();
            ADD_FAILURE() << "a sync of a missing folder succeeded";
        } catch (const SystemFailure& e) {
            EXPECT_NE(std::string(e.what()).find(gone.string()), std::string::npos) << e.what();
        }
    }
    // A failure does not stick to names made after it.
    fs::create_directories(gone);
    write_file(gone / "late", "x");
    EXPECT_NO_THROW(syncs.sync(gone));
}

// A day folder the operator moves away while the server runs is made again by the next file, not
// taken as still on disk.
TEST(FolderSyncs, AFolderRemovedSinceItWasMadeDurableIsMadeAgain) {
    TempDir dir;
    FolderSyncs syncs;
    const fs::path day = dir / "final" / "2026" / "12" / "17";
    syncs.make_durable(day, dir.path());
    ASSERT_TRUE(fs::is_directory(day));
    fs::remove_all(dir / "final");
    syncs.make_durable(day, dir.path());
    EXPECT_TRUE(fs::is_directory(day));
}

}  // namespace
}  // namespace velkaro
