// How much slower hashing runs when every 512 KiB block is reported through the client panel's
// progress callbacks (a blocking hand-over to the window thread and an immediate redraw) than
// with no callbacks at all. Not a test: run by hand, offscreen or on a display.
//   gui_progress_bench [file] [size_mib]      (default /tmp/velkaro-bench-1g.bin, 1024)
#include <time.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/client_state.h"
#include "common/sha256.h"
#include "gui/client_panel.h"
#include "gui/dialogs.h"
#include "gui/ui_bridge.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class NoDialogs : public velkaro::Dialogs {
  public:
    void information(QWidget*, const QString&, const QString&) override {}
    void warning(QWidget*, const QString&, const QString&) override {}
    void error(QWidget*, const QString&, const QString&) override {}
    QStringList pick_files(QWidget*) override { return {}; }
    QString pick_folder(QWidget*) override { return {}; }
};

void ensure_file(const fs::path& path, std::uintmax_t size) {
    std::error_code ec;
    if (fs::exists(path, ec) && fs::file_size(path, ec) == size) return;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string block = velkaro::testing::pattern_bytes(1024 * 1024, 5);
    for (std::uintmax_t done = 0; done < size; done += block.size()) {
        out.write(block.data(), static_cast<std::streamsize>(
                                    std::min<std::uintmax_t>(block.size(), size - done)));
    }
}

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Timing {
    double seconds = 0;     // the worker's wall-clock time for the whole hash
    double window_cpu = 0;  // CPU time the window thread spent meanwhile
};

// Hashes on a worker while the window thread runs its event loop, as in a real run.
Timing timed_hash(const fs::path& path, const velkaro::HashProgress& progress) {
    QEventLoop loop;
    Timing timing;
    const double cpu_start = thread_cpu_seconds();
    double seconds = 0;
    std::thread worker([&] {
        const auto start = std::chrono::steady_clock::now();
        velkaro::compute_sha256(path, progress);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        QMetaObject::invokeMethod(
            &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();
    timing.seconds = seconds;
    timing.window_cpu = thread_cpu_seconds() - cpu_start;
    return timing;
}

double median(std::vector<Timing> runs, double Timing::*field) {
    std::vector<double> v;
    for (const Timing& t : runs) v.push_back(t.*field);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char* argv[]) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const fs::path file = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/velkaro-bench-1g.bin");
    const std::uintmax_t size = (argc > 2 ? std::stoull(argv[2]) : 1024ull) * 1024 * 1024;
    ensure_file(file, size);

    velkaro::testing::TempDir dir;
    velkaro::ClientStateManager journal(dir / "client_upload_state.json");
    NoDialogs dialogs;
    velkaro::ClientPanel panel(journal, dialogs);
    panel.resize(1100, 760);
    panel.show();
    QCoreApplication::processEvents();

    const velkaro::ProgressCallback file_cb = panel.file_progress_callback();
    const velkaro::ProgressCallback overall_cb = panel.overall_progress_callback();
    const std::string name = file.filename().string();
    // What the uploader reports for each block while hashing one file of a one-file queue.
    const velkaro::HashProgress through_panel = [&](std::uint64_t done, std::uint64_t total) {
        const double fraction =
            total ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
        file_cb(fraction * 100.0 * 0.15, "Calculando hash: " + name);
        overall_cb(fraction * 100.0, "Geral: preparando 1/1");
    };

    // The bare hand-over: two calls per block that wait for the window thread and do nothing.
    velkaro::UiBridge bridge(&panel);
    const velkaro::HashProgress handed_over = [&](std::uint64_t, std::uint64_t) {
        bridge.call([] {});
        bridge.call([] {});
    };

    std::vector<Timing> plain, panelled, bare;
    timed_hash(file, {});  // warm the page cache
    for (int round = 0; round < 7; ++round) {
        plain.push_back(timed_hash(file, {}));
        panelled.push_back(timed_hash(file, through_panel));
        bare.push_back(timed_hash(file, handed_over));
    }
    const double p = median(plain, &Timing::seconds), q = median(panelled, &Timing::seconds),
                 h = median(bare, &Timing::seconds);
    const double window_cpu = median(panelled, &Timing::window_cpu);
    const double blocks =
        static_cast<double>((size + velkaro::SHA256_BLOCK_SIZE - 1) / velkaro::SHA256_BLOCK_SIZE);
    std::printf("platform %s, %.0f MiB, %.0f blocks, 7 rounds, medians\n",
                qPrintable(QGuiApplication::platformName()), static_cast<double>(size) / 1048576.0,
                blocks);
    std::printf("  hash alone          %.3f s\n", p);
    std::printf("  hash, empty calls   %.3f s  (+%.1f %%, %.1f us per block for two calls)\n", h,
                (h / p - 1.0) * 100.0, (h - p) / blocks * 1e6);
    std::printf("  hash through panel  %.3f s  (+%.1f %%, %.1f us per block for two calls)\n", q,
                (q / p - 1.0) * 100.0, (q - p) / blocks * 1e6);
    std::printf("  window thread CPU while hashing through the panel: %.3f s (%.1f us per block)\n",
                window_cpu, window_cpu / blocks * 1e6);
    return 0;
}
