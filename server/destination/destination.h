// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Where finished files go. The upload store builds an upload's file, checks its size and digest,
// and only then hands it to its destination to publish. A destination publishes without ever
// replacing anything, tells whether a published result is still there, and follows up what a
// finalisation that was cut off left behind. The day folders under final/ are the one in use
// today; other stores (a bucket, say) implement the same few calls.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json_file.h"

namespace velkaro {

// A file built and checked, ready to publish.
struct BuiltFile {
    std::string upload_id;
    std::string filename;        // the cleaned name the sender asked for
    std::filesystem::path path;  // where it was built (empty when not built, see `chunks`)
    int fd = -1;                 // open on it for reading, its data on disk already
    // The folder it was built in, held open, and its name there (-1 when not given): a second
    // name is then given to it relative to that folder, never through a link.
    int folder = -1;
    std::string name;
    // For a destination that reads the chunks themselves (PublicationPlan::from_chunks): the
    // chunk files in order, checked to add up to `size` and `sha256`, all in `folder`.
    std::vector<std::filesystem::path> chunks;
    struct stat file {};  // as it was checked
    std::int64_t size = 0;
    std::string sha256;
};

// Where a file was published: what the upload's record keeps.
struct PublishedFile {
    std::string location;  // the destination's own name for it (final/YYYY/MM/DD/name here)
    std::string saved_as;  // the name under which it was filed
    std::int64_t size = 0;
    std::uint64_t device = 0;  // identity of the file, for destinations that have one (else 0)
    std::uint64_t inode = 0;
};

// What a destination decides before a file is built: where to build it, and notes of its own that
// the store keeps in the upload's mark until the finalisation ends, so that whoever follows up a
// finalisation that was cut off can ask the destination what became of it.
class FolderHandle;

struct PublicationPlan {
    std::filesystem::path build_path;  // used when the upload has several chunks
    // The folder of `build_path` held open, when the destination builds in a folder: the file is
    // made in it relative to it, never through a link.
    std::shared_ptr<const FolderHandle> build_folder;
    Json notes = Json::object();
    // The destination reads the chunks in order itself (a bucket streams them as the parts of
    // one object): nothing is built, and the file handed to publish() lists the chunks.
    bool from_chunks = false;
};

class Destination {
  public:
    virtual ~Destination() = default;

    // Before serving: fails, with a message for the operator, when the destination cannot be used.
    virtual void check() {}

    // Called with the upload's lock held, before the file is built.
    virtual PublicationPlan plan(const std::string& upload_id, const std::string& filename) = 0;
    // A plan that never reached publish() (the finalisation failed before): what it reserved goes.
    virtual void cancel_plan(const PublicationPlan&) {}
    // What the caller keeps of a publication (its record), made while the destination puts the
    // published name on disk: the two need no order between them, since a record of a name a
    // power cut took back names a file that is not there, which counts as no record.
    using AlongPublication = std::function<void(const PublishedFile&)>;
    // Publishes the checked file under its name or the first free variation of it, never
    // replacing anything, and calls `along` with it; what it published is durable when this
    // returns. When the publication or `along` fails, the publication is taken back.
    virtual PublishedFile publish(const PublicationPlan& plan, const BuiltFile& file,
                                  const AlongPublication& along) = 0;
    // Takes back a publication whose record could not be kept (only that very file).
    virtual void unpublish(const PublishedFile& published) = 0;
    // True while the published file is still there with its size (a file the operator moved or
    // removed makes its upload new again).
    virtual bool still_exists(const PublishedFile& published) = 0;
    // True while `published` is still exactly the file this server published (nothing replaced it).
    virtual bool still_same(const PublishedFile& published) = 0;
    // A finalisation was cut off after building (or while building) the file at `built`, as
    // planned by `plan`: where it was published, if it was.
    virtual std::optional<PublishedFile> find_published(const Json& notes,
                                                        const std::filesystem::path& built) = 0;
    // True while a file is there under the build's own name (never looked for through a link).
    virtual bool build_exists(const std::filesystem::path& built) = 0;
    // Removes the build's own name: a build never published, or, once published, the name it was
    // built under (what was published stays).
    virtual void discard_build(const std::filesystem::path& built) = 0;
    // The text given to senders as "saved_path".
    virtual std::string saved_path(const PublishedFile& published) = 0;
};

}  // namespace velkaro
