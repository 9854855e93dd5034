// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What a queue run tells the programs around it, as typed events: the log lines, the two bars,
// the speed line and any per-file view are all made from these. Events of one run arrive one at
// a time, in the order they happened (with several transfers at once, events of different files
// interleave), on one of the run's threads.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>

namespace velkaro {

// The file an event is about.
struct TransferFile {
    std::size_t index = 0;  // place in the run's queue of valid files, from 1
    std::size_t count = 0;  // number of valid files in the run
    std::string path;       // the local path, as given
    std::string name;       // its base name
    std::uint64_t size = 0;
};

namespace event {

// The run has checked its paths: these many files, these many bytes, so many transfers at once.
struct QueueStarted {
    std::size_t files = 0;
    std::uint64_t total_bytes = 0;
    int parallel = 1;
};
// One per valid file, in queue order, right after QueueStarted.
struct FileQueued {
    TransferFile file;
};
// The file's digest pass begins.
struct HashStarted {
    TransferFile file;
    bool digest_known = false;  // taken by an earlier run of an unchanged file: no pass follows
};
// After each block of the digest pass.
struct HashProgress {
    TransferFile file;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};
// Digest known and the journal record written as prepared.
struct FileHashed {
    TransferFile file;
    std::string sha256;
    std::string upload_id;
    std::uint64_t total_chunks = 0;
};
// What the server holds of the file: nothing (a new upload) or some chunks (a resumed one).
struct ServerChecked {
    TransferFile file;
    bool resumed = false;
    std::uint64_t chunks_held = 0;
    std::uint64_t total_chunks = 0;
};
// A chunk the server held already: not sent.
struct ChunkSkipped {
    TransferFile file;
    std::uint64_t chunk_index = 0;
    std::uint64_t total_chunks = 0;
    std::uint64_t bytes = 0;
};
// A chunk the server accepted, journalled.
struct ChunkSent {
    TransferFile file;
    std::uint64_t chunk_index = 0;
    std::uint64_t total_chunks = 0;
    std::uint64_t bytes = 0;
    double seconds = 0;                  // how long its request took
    std::uint64_t queue_bytes_left = 0;  // bytes of the queue not yet sent or held by the server
};
// The finalisation request is about to go out.
struct Finalising {
    TransferFile file;
};
// The server filed the file and said where.
struct FileFinalised {
    TransferFile file;
    std::string saved_path;
    std::string size_text;  // the reply's size for people
    std::string sha256;     // the reply's digest
};
// The server had filed this very file before: nothing was sent.
struct FileSkipped {
    TransferFile file;
    std::string saved_path;
};
// A request failed on the way or the server was busy; it is sent again after the delay.
struct Retrying {
    TransferFile file;
    double delay_seconds = 0;
    int attempt = 0;   // the retry about to be made, from 1
    int attempts = 0;  // how many retries there are at most
    std::string reason;
};
// The run ends with this failure at this file (file.index is 0 when no file was under way).
struct FileFailed {
    TransferFile file;
    std::string message;
};
// The run stopped at a cancellation check; `announced` when the check says so in the log.
struct Cancelled {
    TransferFile file;
    bool announced = false;
};
// Every file is filed.
struct QueueFinished {
    std::size_t files = 0;
};

}  // namespace event

using TransferEvent =
    std::variant<event::QueueStarted, event::FileQueued, event::HashStarted, event::HashProgress,
                 event::FileHashed, event::ServerChecked, event::ChunkSkipped, event::ChunkSent,
                 event::Finalising, event::FileFinalised, event::FileSkipped, event::Retrying,
                 event::FileFailed, event::Cancelled, event::QueueFinished>;

using TransferEventCallback = std::function<void(const TransferEvent&)>;

}  // namespace velkaro
