// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "common/sha256.h"
#include "common/unique_fd.h"
#include "s3/credentials.h"
#include "s3/multipart_writer.h"
#include "s3/object_names.h"
#include "s3/s3_client.h"
#include "s3/xml_reply.h"
#include "tests/support/s3_env.h"
#include "tests/support/temp_dir.h"

namespace velkaro::s3 {
namespace {

using testing::pattern_bytes;
using testing::TempDir;
using testing::write_file;

// ---- what needs no store ----

TEST(XmlReply, TakesTextOfNamedElements) {
    // The sample packs in named entities, a decimal and a hexadecimal character reference, an
    // empty element, and CodeX, whose name begins like Code but must not be taken for it.
    const std::string xml =
        "<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code><Message>a &lt;b&gt; &amp; "
        "&quot;c&quot; &#233;&#x41;</Message><Key/><CodeX>no</CodeX></Error>";
    EXPECT_EQ(xml_text(xml, "Code"), "NoSuchKey");
    // &#233; must come out as the two UTF-8 bytes C3 A9. The expected text is split before the A
    // because \xA9A would be read as one longer hex escape.
    EXPECT_EQ(xml_text(xml, "Message"),
              "a <b> & \"c\" \xC3\xA9"
              "A");
    // An empty element gives an empty string, while one that is absent or never closed gives
    // nullopt; callers can tell the two apart.
    EXPECT_EQ(xml_text(xml, "Key"), "");
    EXPECT_EQ(xml_text(xml, "CodeX"), "no");
    EXPECT_EQ(xml_text(xml, "Missing"), std::nullopt);
    EXPECT_EQ(xml_text("<Code>never closed", "Code"), std::nullopt);
    // What is not a valid reference passes through unchanged: an unknown name, a bare ampersand,
    // character zero and non-hex digits.
    EXPECT_EQ(xml_unescape("&bogus; & &#0; &#xZZ;"), "&bogus; & &#0; &#xZZ;");
    EXPECT_EQ(xml_escape("<a href=\"x\">&'"), "&lt;a href=&quot;x&quot;&gt;&amp;&apos;");

    const std::string list =
        "<R><Upload><Key>a</Key><UploadId>1</UploadId></Upload><Upload><Key>b</Key>"
        "<UploadId>2</UploadId></Upload></R>";
    const auto blocks = xml_blocks(list, "Upload");
    // ASSERT stops the test here on a wrong count, since blocks[1] below would otherwise read past
    // the end.
    ASSERT_EQ(blocks.size(), 2u);
    // Both uploads have a Key; getting b shows that a lookup in the second block does not reach
    // back to the first.
    EXPECT_EQ(xml_text(blocks[1], "Key"), "b");
    EXPECT_EQ(xml_text(blocks[1], "UploadId"), "2");
}

TEST(Location, ReadsBucketAndPrefix) {
    struct Case {
        const char* text;
        const char* bucket;  // nullptr: refused
        const char* prefix;
    };
    // A trailing slash is dropped, so a/b/ gives a/b. Refused are another scheme, an empty,
    // two-letter, upper-case or hyphen-led bucket, and prefixes with an empty, "." or ".."
    // segment.
    const Case cases[] = {
        {"s3://bucket", "bucket", ""},
        {"s3://bucket/", "bucket", ""},
        {"s3://my.bucket-1/a/b/", "my.bucket-1", "a/b"},
        {"s3://bucket/recebidos", "bucket", "recebidos"},
        {"http://bucket", nullptr, nullptr},
        {"s3://", nullptr, nullptr},
        {"s3://ab", nullptr, nullptr},
        {"s3://Bucket", nullptr, nullptr},
        {"s3://-bucket", nullptr, nullptr},
        {"s3://bucket/a//b", nullptr, nullptr},
        {"s3://bucket/../b", nullptr, nullptr},
        {"s3://bucket/a/./b", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Refused rows have a null prefix as well, so the loop must move on before the comparisons
        // below.
        if (!c.bucket) {
            EXPECT_THROW(parse_location(c.text), Failure);
            continue;
        }
        const Location location = parse_location(c.text);
        EXPECT_EQ(location.bucket, c.bucket);
        EXPECT_EQ(location.prefix, c.prefix);
    }
    // key() puts a slash between prefix and name only when there is a prefix; without one, the key
    // must not start with a slash.
    EXPECT_EQ(parse_location("s3://bucket/p").key("2026/x"), "p/2026/x");
    EXPECT_EQ(parse_location("s3://bucket").key("2026/x"), "2026/x");
    EXPECT_EQ(parse_location("s3://bucket/p/").url(), "s3://bucket/p");
}

TEST(Location, EncodesKeysAsSigned) {
    // A key keeps its slashes, and é becomes two escapes, one for each UTF-8 byte. In a query
    // value the slash is escaped too. The signature covers the encoded form, so a difference of
    // one character would make the store refuse the request.
    EXPECT_EQ(encode_key("a b/(c)[d]~_.-\xC3\xA9"), "a%20b/%28c%29%5Bd%5D~_.-%C3%A9");
    EXPECT_EQ(encode_query_value("2~a/b+c"), "2~a%2Fb%2Bc");
}

TEST(Credentials, ReadsEnvironmentFileForms) {
    // One text covers the forms accepted: a comment, a section header, export, quotes, a
    // lower-case name and spaces around the equals sign. The secret ends in "=", so only the first
    // one on the line separates name from value.
    const Credentials c = parse_credentials(
        "# chaves\n[default]\nexport AWS_ACCESS_KEY_ID=\"AK\"\naws_secret_access_key = S/K+1=\n",
        "teste");
    EXPECT_EQ(c.access_key, "AK");
    EXPECT_EQ(c.secret_key, "S/K+1=");
    try {
        // The second argument says where the text came from, and it opens the error message.
        parse_credentials("AWS_ACCESS_KEY_ID=AK\n", "arquivo x");
        FAIL() << "no secret accepted";
    } catch (const Failure& e) {
        EXPECT_STREQ(e.what(), "arquivo x: falta AWS_SECRET_ACCESS_KEY");
    }
}

TEST(Credentials, RefusesFileOthersCanRead) {
    TempDir dir;
    const auto path = dir / "cred";
    write_file(path, "AWS_ACCESS_KEY_ID=AK\nAWS_SECRET_ACCESS_KEY=SEGREDO\n");
    // This is mode 0640: read permission for the group is enough for a refusal, even with none for
    // others.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read);
    try {
        read_credentials(path.string());
        FAIL() << "a file the group can read was accepted";
    } catch (const Failure& e) {
        // The message must give the command that mends the file and must not repeat the secret, as
        // error texts may end up in logs.
        const std::string text = e.what();
        EXPECT_NE(text.find("chmod 600"), std::string::npos) << text;
        EXPECT_EQ(text.find("SEGREDO"), std::string::npos) << text;
    }
    // The same file at mode 0600 is accepted, which shows that the mode alone caused the refusal
    // above.
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(read_credentials(path.string()).secret_key, "SEGREDO");
}

TEST(MultipartWriter, PartSizeKeepsWithinLimits) {
    // A requested size below the minimum is raised to it, even when the whole object would fit in
    // a single smaller part.
    EXPECT_EQ(part_size_for(1 << 20, 1 << 20), MIN_PART_SIZE);
    // 1 GiB in 16 MiB parts makes 64 parts, so the requested size stands.
    EXPECT_EQ(part_size_for(1ull << 30, 16ull << 20), 16ull << 20);
    // In 16 MiB parts this would take 65,536 parts, more than S3's 10,000, so the part size has to
    // grow.
    const std::uint64_t huge = 1ull << 40;  // 1 TiB
    const std::uint64_t part = part_size_for(huge, 16ull << 20);
    // The division rounds up, because a shorter last part counts against the limit as well.
    EXPECT_LE((huge + part - 1) / part, MAX_PARTS);
    EXPECT_EQ(part % (1 << 20), 0u);
}

// ---- a store that never answers, or answers half ----

Settings fake_store(const std::string& endpoint) {
    // The keys only let the client sign its request; BadStore reads the bytes and never checks
    // them.
    Settings s;
    s.endpoint = endpoint;
    s.access_key = "AK";
    s.secret_key = "SK";
    return s;
}

// A loopback listener whose connections are accepted and then either left without a reply or
// given the start of one and closed.
class BadStore {
  public:
    explicit BadStore(bool cut_reply) {
        fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // Zeroing the address leaves the port at 0, which asks the kernel for a free one;
        // getsockname below reads back which it chose.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // Listening starts before the thread does, so a client that connects ahead of accept()
        // waits in the queue instead of being refused.
        EXPECT_EQ(::listen(fd_.get(), 8), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // The thread serves one connection and ends. It copies cut_reply, since the parameter is
        // gone once the constructor returns.
        thread_ = std::thread([this, cut_reply] {
            const int conn = ::accept(fd_.get(), nullptr, nullptr);
            if (conn < 0) return;
            char buf[4096];
            (void)::read(conn, buf, sizeof buf);
            if (cut_reply) {
                // The header announces 1000 bytes but the body has 18, so 982 are missing, the
                // number the cut-reply test looks for. The write leaves out the terminating zero,
                // which would make it 981.
                const char reply[] =
                    "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n<InitiateMultipart";
                (void)::write(conn, reply, sizeof reply - 1);
                ::close(conn);
                return;
            }
            while (!done_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ::close(conn);
        });
    }
    ~BadStore() {
        // The order matters: the flag ends the wait of a silent connection, and the shutdown wakes
        // a thread still blocked in accept(). Without both, join() could wait forever.
        done_ = true;
        ::shutdown(fd_.get(), SHUT_RDWR);
        thread_.join();
    }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    UniqueFd fd_;
    int port_ = 0;
    // Atomic because the destructor sets it while the thread polls it, with no lock between them.
    std::atomic<bool> done_{false};
    std::thread thread_;
};

TEST(Client, SilentStoreIsGivenUpAfterTheIdleLimit) {
    BadStore store(false);
    Settings settings = fake_store(store.endpoint());
    // Keeps the test short, and is the source of the "1 s" in the expected message.
    settings.idle_timeout = std::chrono::seconds(1);
    Client client(settings);
    try {
        client.head_bucket("bucket");
        FAIL() << "no failure";
    } catch (const StoreError& e) {
        // Status 0 means that no HTTP status arrived, which sets this apart from a refusal by the
        // store.
        EXPECT_EQ(e.status(), 0);
        EXPECT_STREQ(e.what(),
                     "HEAD do bucket 'bucket': o armazenamento de objetos nao respondeu em 1 s");
    }
}

TEST(Client, ReplyCutShortIsAFailure) {
    BadStore store(true);
    Client client(fake_store(store.endpoint()));
    try {
        client.create_multipart_upload("bucket", "key");
        FAIL() << "no failure";
    } catch (const StoreError& e) {
        const std::string text = e.what();
        // rfind with position 0 can match only at the start, so this tests how the message begins.
        // The other message checks use the same form.
        EXPECT_EQ(text.rfind("inicio do envio em partes de 'key': ", 0), 0u) << text;
        // libcurl's own words for a body shorter than announced.
        EXPECT_NE(text.find("transfer closed with 982 bytes remaining"), std::string::npos) << text;
    }
}

TEST(Client, StoreThatIsDownNamesTheConnectionFailure) {
    // A port just freed: nothing listens there.
    int port = 0;
    {
        // The socket lives only in this inner block, so its port is closed before the client tries
        // it; only the number is kept.
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    Client client(fake_store("http://127.0.0.1:" + std::to_string(port)));
    try {
        client.head_bucket("bucket");
        FAIL() << "no failure";
    } catch (const StoreError& e) {
        EXPECT_EQ(e.status(), 0);
        // These are libcurl's words; the client must pass on the cause as well as its own
        // description of the step.
        EXPECT_NE(std::string(e.what()).find("Failed to connect"), std::string::npos) << e.what();
    }
}

// ---- against the test cluster's gateway ----

Settings gateway(const testing::S3Env& env) {
    Settings s;
    s.endpoint = env.endpoint;
    s.access_key = env.access_key;
    s.secret_key = env.secret_key;
    return s;
}

// A bucket of its own for one test.
std::string make_bucket(const Settings& settings, const std::string& stem) {
    // Nothing here deletes the bucket again. Tests that expect an empty listing or an exact count
    // rely on the name being new.
    const std::string bucket = testing::fresh_bucket_name(stem);
    Client(settings).create_bucket(bucket);
    return bucket;
}

TEST(Gateway, BucketCheckTellsWhatIsWrong) {
    // The macro declares env, so it has to come before anything that uses the gateway settings.
    VELKARO_REQUIRE_S3(env);
    const Settings settings = gateway(env);
    const std::string bucket = make_bucket(settings, "check");
    // The right keys must pass first; otherwise the failures below could come from the gateway
    // itself.
    Client(settings).head_bucket(bucket);

    struct Case {
        const char* name;
        std::string access;
        std::string secret;
        std::string bucket;
        long status;
    };
    // Each row changes one thing from the working settings, so the expected status can be traced
    // to that change.
    const Case cases[] = {
        {"wrong secret", env.access_key, "not-the-secret", bucket, 403},
        {"unknown key", "NOSUCHKEY", env.secret_key, bucket, 403},
        {"no such bucket", env.access_key, env.secret_key, "no-such-bucket-here", 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s = settings;
        s.access_key = c.access;
        s.secret_key = c.secret;
        try {
            Client(s).head_bucket(c.bucket);
            // ADD_FAILURE records the problem and lets the loop go on to the next row, where FAIL
            // would leave the test.
            ADD_FAILURE() << "accepted";
        } catch (const StoreError& e) {
            EXPECT_EQ(e.status(), c.status) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind("HEAD do bucket '" + c.bucket + "': HTTP ", 0),
                      0u)
                << e.what();
            // Two of the rows sign with the real secret, so this would catch it leaking into the
            // message.
            EXPECT_EQ(std::string(e.what()).find(env.secret_key), std::string::npos);
        }
    }
    // A refusal with a body carries the store's code.
    Settings wrong = settings;
    wrong.secret_key = "not-the-secret";
    try {
        // A reply to HEAD has no body, so the error code can only be checked with another kind of
        // request.
        Client(wrong).create_multipart_upload(bucket, "k");
        FAIL() << "accepted";
    } catch (const StoreError& e) {
        EXPECT_EQ(e.code(), "SignatureDoesNotMatch") << e.what();
    }
}

// The chunks of one upload: sizes that put part boundaries inside files and across them.
std::vector<std::filesystem::path> chunk_files(const TempDir& dir, const std::string& bytes,
                                               const std::vector<size_t>& sizes) {
    std::vector<std::filesystem::path> files;
    size_t at = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        files.push_back(dir / (std::to_string(i) + ".part"));
        // A size of 0 gives an empty file, and substr stops at the end of the bytes. The order of
        // the list is the order in which the chunks form the object.
        write_file(files.back(), bytes.substr(at, sizes[i]));
        at += sizes[i];
    }
    return files;
}

TEST(Gateway, MultipartObjectReadsBackByteIdentical) {
    VELKARO_REQUIRE_S3(env);
    const Settings settings = gateway(env);
    const std::string bucket = make_bucket(settings, "write");
    TempDir dir;
    struct Case {
        const char* key;
        std::vector<size_t> sizes;
        std::uint64_t part_size;
    };
    // In the first row, part 1 ends 2 MiB into the third chunk and the second part holds the
    // remaining 7 MiB and 12345 bytes. The second row gives parts of 8 MiB, 8 MiB and 4 MiB plus 7
    // bytes. The last checks that an empty object can be written.
    const Case cases[] = {
        // 3 MiB chunks, 8 MiB parts: parts end inside chunks; odd last part.
        {"pasta/relat rio (1) [v2].bin",
         {3 << 20, 3 << 20, 3 << 20, 3 << 20, 3 << 20, 12345},
         8 << 20},
        // One chunk larger than several parts.
        {"um/bloco.bin", {(20 << 20) + 7}, 8 << 20},
        {"vazio.txt", {0}, 8 << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        size_t total = 0;
        for (size_t s : c.sizes) total += s;
        const std::string bytes = pattern_bytes(total, static_cast<unsigned>(total));
        // A new folder for each case, since chunk_files numbers its files from 0.part every time.
        TempDir chunks;
        const auto files = chunk_files(chunks, bytes, c.sizes);
        std::string started_id;
        std::optional<Written> accepted;
        WriteOptions options;
        options.part_size = c.part_size;
        options.upload_tag = "abc123";
        // Both callbacks have run by the time the call returns: the first receives the upload's
        // ID, the second the size and digest of what was sent, and may still refuse it by
        // throwing.
        const Written written = write_object(
            settings, bucket, c.key, files, options,
            [&](const std::string& id) { started_id = id; },
            [&](const Written& w) { accepted = w; });
        EXPECT_FALSE(started_id.empty());
        ASSERT_TRUE(accepted);
        EXPECT_EQ(written.size, total);
        // The digest is that of the whole object, so it must not depend on where chunks or parts
        // end.
        EXPECT_EQ(written.sha256, sha256_hex(bytes));
        Client client(settings);
        const auto info = client.head_object(bucket, c.key);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->size, total);
        EXPECT_EQ(info->upload_tag, "abc123");
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
        EXPECT_TRUE(client.get_object(bucket, c.key, 64 << 20) == bytes);
        EXPECT_TRUE(client.list_multipart_uploads(bucket, c.key).empty());
    }
}

TEST(Gateway, RefusedOrFailedWriteLeavesNoObjectAndNoParts) {
    VELKARO_REQUIRE_S3(env);
    const Settings settings = gateway(env);
    const std::string bucket = make_bucket(settings, "refuse");
    TempDir dir;
    const std::string bytes = pattern_bytes(18 << 20, 5);
    const auto files = chunk_files(dir, bytes, {9 << 20, 9 << 20});
    Client client(settings);

    // The caller refuses what was sent (a digest that does not match).
    EXPECT_THROW(write_object(settings, bucket, "recusado.bin", files, WriteOptions{}, {},
                              [](const Written&) { throw Failure("Hash SHA-256 divergente"); }),
                 Failure);
    EXPECT_FALSE(client.head_object(bucket, "recusado.bin"));
    // An empty prefix lists the whole bucket, so a leftover upload under any key would show.
    EXPECT_TRUE(client.list_multipart_uploads(bucket, "").empty());

    // A chunk file that is gone when its part is read.
    std::vector<std::filesystem::path> missing = files;
    // The missing file comes last, after two real ones of 9 MiB each, so there is data to send
    // before the failure.
    missing.push_back(dir / "nao-existe.part");
    EXPECT_THROW(write_object(settings, bucket, "faltando.bin", missing, WriteOptions{}, {}, {}),
                 Failure);
    EXPECT_FALSE(client.head_object(bucket, "faltando.bin"));
    EXPECT_TRUE(client.list_multipart_uploads(bucket, "").empty());

    // The store refuses a part: a key it will not take (over 1024 bytes).
    const std::string long_key(1100, 'k');
    // The refusal comes from the store, hence StoreError; the two cases above fail on the caller's
    // side. Empty callbacks are allowed.
    EXPECT_THROW(write_object(settings, bucket, long_key, files, WriteOptions{}, {}, {}),
                 StoreError);
    EXPECT_TRUE(client.list_multipart_uploads(bucket, "").empty());
}

TEST(Gateway, ListsAndAbortsUploadsInProgress) {
    VELKARO_REQUIRE_S3(env);
    const Settings settings = gateway(env);
    const std::string bucket = make_bucket(settings, "list");
    Client client(settings);
    const std::string a = client.create_multipart_upload(bucket, "p/um arquivo.bin");
    const std::string b = client.create_multipart_upload(bucket, "p/outro.bin");
    const std::string c = client.create_multipart_upload(bucket, "q/fora.bin");
    auto listed = client.list_multipart_uploads(bucket, "p/");
    ASSERT_EQ(listed.size(), 2u);
    // Gathered in a set so that the test does not depend on the order of the listing.
    std::set<std::string> ids;
    for (const auto& u : listed) ids.insert(u.upload_id);
    EXPECT_EQ(ids, (std::set<std::string>{a, b}));
    // Key and ID both come from the listing, so the key with a space must come back exactly as it
    // was created, or its abort would miss.
    for (const auto& u : listed) client.abort_multipart_upload(bucket, u.key, u.upload_id);
    // Aborting again is no failure: the upload is gone either way.
    client.abort_multipart_upload(bucket, "p/outro.bin", b);
    EXPECT_TRUE(client.list_multipart_uploads(bucket, "p/").empty());
    // The upload under q/ must survive: the prefix limits what is listed, and so what is aborted.
    EXPECT_EQ(client.list_multipart_uploads(bucket, "").size(), 1u);
    client.abort_multipart_upload(bucket, "q/fora.bin", c);
}

TEST(Gateway, ConditionalPutNeverReplaces) {
    VELKARO_REQUIRE_S3(env);
    const Settings settings = gateway(env);
    const std::string bucket = make_bucket(settings, "cond");
    Client client(settings);
    EXPECT_TRUE(client.put_if_absent(bucket, "k", "primeiro"));
    // False means the key was already taken. It is an ordinary answer and not an exception, and
    // the first contents stay.
    EXPECT_FALSE(client.put_if_absent(bucket, "k", "segundo"));
    EXPECT_EQ(client.get_object(bucket, "k"), "primeiro");
    client.delete_object(bucket, "k");
    // Deleting a key that is already gone must not throw.
    client.delete_object(bucket, "k");
    EXPECT_FALSE(client.head_object(bucket, "k"));
}

NameCandidate numbered(const std::string& stem, const std::string& suffix) {
    // Captured by copy, because the returned function outlives the parameters. For "r" and ".pdf",
    // 0 gives r.pdf and 1 gives r_1.pdf.
    return [=](std::uint64_t n) {
        return n == 0 ? stem + suffix : stem + "_" + std::to_string(n) + suffix;
    };
}

TEST(Gateway, ReservedNamesSkipObjectsAndReservations) {
    VELKARO_REQUIRE_S3(env);
    const Settings settings = gateway(env);
    const std::string bucket = make_bucket(settings, "names");
    const Location where = parse_location("s3://" + bucket + "/pre");
    Client client(settings);
    // This object takes the name for n = 0, so the first reservation has to move on to r_1.pdf.
    client.put_object(bucket, "pre/2026/12/15/r.pdf", "ja existe");
    const ReservedName first =
        reserve_name(client, where, "2026/12/15", numbered("r", ".pdf"), "a");
    EXPECT_EQ(first.key, "pre/2026/12/15/r_1.pdf");
    // The reservation repeats the path under a folder of its own inside the prefix, apart from the
    // finished objects.
    EXPECT_EQ(first.reservation, "pre/.velkaro-reservas/2026/12/15/r_1.pdf");
    // No object exists at r_1.pdf, only its reservation; getting r_2.pdf shows that a reservation
    // alone blocks a name.
    const ReservedName second =
        reserve_name(client, where, "2026/12/15", numbered("r", ".pdf"), "b");
    EXPECT_EQ(second.key, "pre/2026/12/15/r_2.pdf");
    // Released without an object: the name is free again.
    release_name(client, where, second);
    EXPECT_EQ(reserve_name(client, where, "2026/12/15", numbered("r", ".pdf"), "c").key,
              "pre/2026/12/15/r_2.pdf");
}

// Many publishers at once, as several servers would be: every one gets a name of its own.
TEST(Gateway, PublishersRacingForOneNameGetDistinctNames) {
    VELKARO_REQUIRE_S3(env);
    const Settings settings = gateway(env);
    const std::string bucket = make_bucket(settings, "race");
    const Location where = parse_location("s3://" + bucket);
    constexpr int PUBLISHERS = 6;
    constexpr int ROUNDS = 5;
    for (int round = 0; round < ROUNDS; ++round) {
        // A new folder each round makes the numbering start again at f.bin.
        const std::string folder = "dia" + std::to_string(round);
        // Sized before the threads start, so each writes its own element without a lock and
        // nothing moves.
        std::vector<std::string> keys(PUBLISHERS);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < PUBLISHERS; ++i) {
            // The index is copied because the loop changes it; the rest is shared by reference,
            // which holds because the threads are joined within the same round.
            threads.emplace_back([&, i] {
                Client client(settings);
                // Each thread builds its client first, then waits until all six have arrived, so
                // that the reservations really collide.
                ++ready;
                while (ready.load() < PUBLISHERS) std::this_thread::yield();
                const ReservedName name =
                    reserve_name(client, where, folder, numbered("f", ".bin"), std::to_string(i));
                // The object must be stored before the reservation is released. In between,
                // another publisher would find neither and could take the same name.
                client.put_object(bucket, name.key, std::to_string(i));
                release_name(client, where, name);
                keys[i] = name.key;
            });
        }
        for (auto& t : threads) t.join();
        // Two publishers with the same name would collapse into one entry, leaving fewer than six.
        // The joins above make the keys complete before they are read.
        const std::set<std::string> distinct(keys.begin(), keys.end());
        ASSERT_EQ(distinct.size(), static_cast<size_t>(PUBLISHERS)) << "round " << round;
        Client client(settings);
        for (int i = 0; i < PUBLISHERS; ++i)
            EXPECT_EQ(client.get_object(bucket, keys[i]), std::to_string(i));
        // The names taken are exactly f.bin, f_1.bin, ... f_5.bin.
        EXPECT_TRUE(distinct.count(folder + "/f.bin"));
        // With six distinct names, finding f_5.bin as the highest expected number points to no
        // number having been skipped.
        EXPECT_TRUE(distinct.count(folder + "/f_" + std::to_string(PUBLISHERS - 1) + ".bin"));
    }
}

}  // namespace
}  // namespace velkaro::s3
