// SPDX-License-Identifier: GPL-3.0-or-later
// `velkaro serve --store s3://...` run as a process against the test cluster's gateway: what
// arrives in the bucket, what a failure leaves, what a killed server leaves.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/sha256.h"
#include "s3/s3_client.h"
#include "tests/support/child_process.h"
#include "tests/support/s3_env.h"
#include "tests/support/temp_dir.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;  // the test helpers

constexpr const char* TOKEN = "s3-test-token-0123456789";

// The environment of a child: the test's own, less any VELKARO_TOKEN or AWS_ variable, so that
// credentials of the machine running the tests cannot decide a result. 14 and 4 are the lengths of
// the two prefixes compared. The secret is a parameter of its own so that a test can hand over a
// wrong one.
std::vector<std::string> child_env(const testing::S3Env& env, const std::string& secret) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "VELKARO_TOKEN=", 14) != 0 && std::strncmp(*e, "AWS_", 4) != 0)
            out.emplace_back(*e);
    }
    out.push_back(std::string("VELKARO_TOKEN=") + TOKEN);
    out.push_back("AWS_ACCESS_KEY_ID=" + env.access_key);
    out.push_back("AWS_SECRET_ACCESS_KEY=" + secret);
    return out;
}

// For the client with which a test looks into the bucket directly, without going through the
// server under test.
s3::Settings settings_of(const testing::S3Env& env) {
    s3::Settings s;
    s.endpoint = env.endpoint;
    s.access_key = env.access_key;
    s.secret_key = env.secret_key;
    return s;
}

// One upload's pieces as the client sends them.
struct Upload {
    std::string id;
    std::string name;
    std::string bytes;
    size_t chunk = 0;
    std::string sha256;  // announced

    // Rounded up: 9 MiB and 1 byte in chunks of 3 MiB make 4. Empty content still makes one chunk.
    // `chunk` must be set first, since its default of 0 would divide by zero.
    size_t total_chunks() const { return std::max<size_t>(1, (bytes.size() + chunk - 1) / chunk); }
};

Upload make_upload(const std::string& name, size_t size, size_t chunk, unsigned seed) {
    Upload u;
    u.name = name;
    u.bytes = pattern_bytes(size, seed);
    u.chunk = chunk;
    u.sha256 = sha256_hex(u.bytes);
    // The same name and seed give the same ID within one run of the test program, so two servers
    // can be sent the same upload; the process ID keeps separate runs apart.
    u.id = sha256_hex(name + std::to_string(seed) + std::to_string(::getpid())).substr(0, 40);
    return u;
}

class S3Serve : public ::testing::Test {
  protected:
    TempDir dir;

    // Port 0 lets the system choose a free one, which started_url() then reads from the output.
    // `base` is relative to the test's folder, so a second call with the same name finds what the
    // first server left on disk. Without `secret` or `endpoint` the values of `env` are used.
    Child serve(const testing::S3Env& env, const std::string& base, const std::string& store,
                std::optional<std::string> secret = std::nullopt,
                const std::string& endpoint = "") {
        std::vector<std::string> args = {
            VELKARO_BINARY, "serve", "--host",        "127.0.0.1",
            "--port",       "0",     "--dir",         base,
            "--store",      store,   "--s3-endpoint", endpoint.empty() ? env.endpoint : endpoint};
        return Child(args, child_env(env, secret.value_or(env.secret_key)), dir.path());
    }
    static std::string started_url(Child& child) {
        // This text is awaited first, then the address is searched for in all the output so far.
        // An empty result means the server did not start in time, and the callers assert on it.
        if (!child.read_until("Arquivos prontos em:", 30s)) return "";
        std::smatch m;
        if (!std::regex_search(child.out(), m,
                               std::regex(R"(Servidor iniciado em (http://127\.0\.0\.1:\d+))")))
            return "";
        return m[1];
    }
    // Curl gets nothing but a PATH, so no proxy setting of the environment reaches it. Its own
    // limit of 120 s ends before the 150 s the callers wait. Without --fail an HTTP error still
    // exits with 0, so refusals are read from the reply.
    Child curl_child(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"curl", "-sS", "--max-time", "120"};
        argv.insert(argv.end(), args.begin(), args.end());
        return Child(argv, {"PATH=/usr/bin:/bin"}, dir.path());
    }
    std::string curl(const std::vector<std::string>& args) {
        Child c = curl_child(args);
        EXPECT_EQ(c.wait(150s), 0) << c.err();
        return c.out();
    }
    // Sends every chunk (as the client does), each from a file of its own.
    void send_chunks(const std::string& url, const Upload& u) {
        for (size_t i = 0; i < u.total_chunks(); ++i) {
            const fs::path part = dir / (u.id + "." + std::to_string(i));
            // substr() stops at the end of the bytes, so the last chunk may be shorter than the
            // others.
            write_file(part, u.bytes.substr(i * u.chunk, u.chunk));
            // The fields go before the file part, so the server knows the upload and the index
            // before the chunk's bytes arrive.
            const std::string reply = curl(
                {"-H", std::string("X-API-Token: ") + TOKEN, "-F", "upload_id=" + u.id, "-F",
                 "filename=" + u.name, "-F", "total_chunks=" + std::to_string(u.total_chunks()),
                 "-F", "chunk_index=" + std::to_string(i), "-F",
                 "file_size=" + std::to_string(u.bytes.size()), "-F", "file_sha256=" + u.sha256,
                 "-F", "chunk=@" + part.string() + ";filename=x.part", url + "/upload_chunk"});
            // A failed assertion leaves only this function, which has to return void for it.
            ASSERT_NE(reply.find("\"ok\":true"), std::string::npos) << reply;
            fs::remove(part);
        }
    }
    // The status code is written after the body on a line of its own, so the last three characters
    // of the output are the code, which is how the tests read it. Sending the ID with -d makes the
    // request a POST.
    std::vector<std::string> finalize_args(const std::string& url, const Upload& u) {
        return {"-w",
                "\n%{http_code}",
                "-H",
                std::string("X-API-Token: ") + TOKEN,
                "-d",
                "upload_id=" + u.id,
                url + "/finalize_upload"};
    }
};

std::string json_member(const std::string& reply, const std::string& name) {
    std::smatch m;
    // Finds string members only, and takes the value up to the next quote without undoing escapes.
    // A missing member gives an empty string, the same as an empty value.
    if (!std::regex_search(reply, m, std::regex("\"" + name + "\":\"([^\"]*)\""))) return "";
    return m[1];
}

// A store that cannot be used must end the process before it announces an address: exit code 1
// when the bucket's check fails, 2 when the credentials are not given at all.
TEST_F(S3Serve, WrongCredentialsBucketOrEndpointStopTheStart) {
    VELKARO_REQUIRE_S3(env);
    const std::string bucket = testing::fresh_bucket_name("start");
    s3::Client(settings_of(env)).create_bucket(bucket);
    struct Case {
        const char* name;
        std::string store;
        std::optional<std::string> secret;
        std::string endpoint;
        std::string message;
    };
    const Case cases[] = {
        {"wrong secret", "s3://" + bucket, "not-the-secret", "",
         "velkaro serve: Falha no armazenamento de objetos: HEAD do bucket '" + bucket +
             "': HTTP 403"},
        {"no such bucket", "s3://no-such-bucket-" + bucket, std::nullopt, "",
         "velkaro serve: Falha no armazenamento de objetos: HEAD do bucket 'no-such-bucket-" +
             bucket + "': HTTP 404"},
        // Port 9 (discard) on loopback: nothing listens there.
        {"endpoint down", "s3://" + bucket, std::nullopt, "http://127.0.0.1:9",
         "velkaro serve: Falha no armazenamento de objetos: HEAD do bucket '" + bucket +
             "': Failed to connect"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Child child = serve(env, "base", c.store, c.secret, c.endpoint);
        EXPECT_EQ(child.wait(30s), 1);
        // Only the beginning is compared, because what follows the message may differ, as the
        // details of a failed connection do.
        EXPECT_EQ(child.err().rfind(c.message, 0), 0u) << child.err();
        EXPECT_EQ(child.out().find("Servidor iniciado"), std::string::npos) << child.out();
        // The real secret must not show up in the error output, whichever way the start failed.
        EXPECT_EQ(child.err().find(env.secret_key), std::string::npos);
    }
    // Without credentials it does not even try.
    std::vector<std::string> no_keys;
    // The token stays in, so the missing keys are the only thing for the server to refuse.
    for (const auto& e : child_env(env, env.secret_key))
        if (e.rfind("AWS_", 0) != 0) no_keys.push_back(e);
    Child child({VELKARO_BINARY, "serve", "--port", "0", "--store", "s3://" + bucket,
                 "--s3-endpoint", env.endpoint},
                no_keys, dir.path());
    EXPECT_EQ(child.wait(), 2);
    EXPECT_NE(child.err().find("AWS_ACCESS_KEY_ID e AWS_SECRET_ACCESS_KEY"), std::string::npos)
        << child.err();
}

TEST_F(S3Serve, CredentialsFileOnlyItsOwnerCanRead) {
    VELKARO_REQUIRE_S3(env);
    const std::string bucket = testing::fresh_bucket_name("cred");
    s3::Client(settings_of(env)).create_bucket(bucket);
    write_file(dir / "s3.env", "AWS_ACCESS_KEY_ID=" + env.access_key +
                                   "\nAWS_SECRET_ACCESS_KEY=" + env.secret_key + "\n");
    // The environment holds wrong keys: only the file's can open the bucket.
    std::vector<std::string> vars = child_env(env, "not-the-secret");
    const std::vector<std::string> args = {VELKARO_BINARY,
                                           "serve",
                                           "--host",
                                           "127.0.0.1",
                                           "--port",
                                           "0",
                                           "--dir",
                                           "base",
                                           "--store",
                                           "s3://" + bucket,
                                           "--s3-endpoint",
                                           env.endpoint,
                                           "--s3-credentials",
                                           "s3.env"};
    ::chmod((dir / "s3.env").c_str(), 0640);
    // Read permission for the group alone is enough for a refusal, which comes as a usage error
    // (2) before any server starts.
    Child open_file(args, vars, dir.path());
    EXPECT_EQ(open_file.wait(), 2);
    EXPECT_EQ(open_file.err(),
              "velkaro serve: --s3-credentials: 's3.env' pode ser lido ou alterado por outros "
              "usuarios (permissoes 0640); proteja-o com: chmod 600 's3.env' (use --help)\n");
    ::chmod((dir / "s3.env").c_str(), 0600);
    // Same arguments and environment as before; only the file's mode has changed, so the start
    // succeeds because of it.
    Child server(args, vars, dir.path());
    EXPECT_FALSE(started_url(server).empty()) << server.err();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0);
    // Neither key may appear in what the server printed over its whole run, from start to orderly
    // end.
    EXPECT_EQ(server.out().find(env.secret_key), std::string::npos);
    EXPECT_EQ(server.out().find(env.access_key), std::string::npos);
}

// Goes through the real client, unlike the tests that send chunks with curl, so chunking, ID and
// digest are the client's own.
TEST_F(S3Serve, SentFileLandsByteIdenticalAndItsResultFollowsTheObject) {
    VELKARO_REQUIRE_S3(env);
    s3::Client store(settings_of(env));
    const std::string bucket = testing::fresh_bucket_name("send");
    store.create_bucket(bucket);
    Child server = serve(env, "base", "s3://" + bucket + "/recebidos");
    const std::string url = started_url(server);
    ASSERT_FALSE(url.empty()) << server.out() << server.err();

    // 3 MiB chunks, 16 MiB parts: parts begin inside chunks.
    const std::string bytes = pattern_bytes((37 << 20) + 5, 7);
    // 37 MiB and 5 bytes make 13 chunks, the last of 1 MiB and 5 bytes. The second part begins at
    // 16 MiB, inside the chunk that covers 15 to 18 MiB, and the third at 32 MiB, inside the one
    // from 30 to 33.
    write_file(dir / "relatorio final (v2).bin", bytes);
    std::vector<std::string> env_vars = child_env(env, env.secret_key);
    Child send(
        {VELKARO_BINARY, "send", "--url", url, "--chunk-mb", "3", "relatorio final (v2).bin"},
        env_vars, dir.path());
    ASSERT_EQ(send.wait(120s), 0) << send.out() << send.err();
    // The client may exit before the server's log line has been read, so the line is awaited
    // before it is searched.
    ASSERT_TRUE(server.read_until("Upload finalizado", 10s)) << server.out();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        server.out(), m, std::regex(R"(caminho=s3://([^/]+)/(\S+/relatorio final \(v2\)\.bin))")))
        << server.out();
    EXPECT_EQ(m[1], bucket);
    // Copied into a string because the match only points into the server's output, which may grow
    // later.
    const std::string key = m[2];
    EXPECT_EQ(key.rfind("recebidos/", 0), 0u) << key;
    // Compared inside EXPECT_TRUE so that a mismatch does not print 37 MiB of bytes.
    EXPECT_TRUE(store.get_object(bucket, key, 64 << 20) == bytes);
    EXPECT_TRUE(store.list_multipart_uploads(bucket, "").empty());
    // Nothing but the object: no reservation left, no chunks in temp/.
    EXPECT_EQ(store.list_objects(bucket, ""), std::vector<std::string>{key});
    // With a bucket as destination, no copy may appear under the base folder's final/ either.
    EXPECT_FALSE(fs::exists(dir / "base" / "final" / key));

    // The result is told while the object is there with its size, and no longer after.
    const std::string id = stable_upload_id(dir / "relatorio final (v2).bin", sha256_hex(bytes));
    // The ID is computed here the way the client derives it from the file and its digest; a
    // different derivation would make the query below find nothing.
    const std::vector<std::string> ask = {"-H", std::string("X-API-Token: ") + TOKEN,
                                          url + "/upload_result?upload_id=" + id};
    const std::string result = curl(ask);
    EXPECT_EQ(json_member(result, "saved_path"), "s3://" + bucket + "/" + key) << result;
    EXPECT_EQ(json_member(result, "saved_as"), "relatorio final (v2).bin") << result;
    // Removed behind the server's back: its record still exists, but the answer must follow the
    // bucket and not the record.
    store.delete_object(bucket, key);
    EXPECT_NE(curl(ask).find("Resultado nao encontrado"), std::string::npos);
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0);
}

TEST_F(S3Serve, DigestMismatchLeavesNoObjectAndNoUploadInProgress) {
    VELKARO_REQUIRE_S3(env);
    s3::Client store(settings_of(env));
    const std::string bucket = testing::fresh_bucket_name("digest");
    store.create_bucket(bucket);
    Child server = serve(env, "base", "s3://" + bucket);
    const std::string url = started_url(server);
    ASSERT_FALSE(url.empty()) << server.out() << server.err();

    Upload u = make_upload("errado.bin", 20 << 20, 4 << 20, 3);
    // Replaced after the ID was made, so every chunk announces the same wrong digest and the
    // mismatch only shows when the whole content is checked.
    u.sha256 = sha256_hex("outra coisa");
    send_chunks(url, u);
    const std::string reply = curl(finalize_args(url, u));
    EXPECT_NE(reply.find("Hash SHA-256 divergente"), std::string::npos) << reply;
    EXPECT_EQ(reply.substr(reply.size() - 3), "400") << reply;
    // Both listings are needed: an unfinished multipart upload holds parts in the bucket without
    // showing up among its objects.
    EXPECT_TRUE(store.list_objects(bucket, "").empty());
    EXPECT_TRUE(store.list_multipart_uploads(bucket, "").empty());
}

// Two servers (two base folders, one bucket) finish the same file at the same moment.
TEST_F(S3Serve, TwoServersPublishingOneNameAtOnceGetNameAndName1) {
    VELKARO_REQUIRE_S3(env);
    s3::Client store(settings_of(env));
    const std::string bucket = testing::fresh_bucket_name("two");
    store.create_bucket(bucket);
    // Separate base folders mean the servers share no lock files, so only the bucket can settle
    // which of them gets a name.
    Child a = serve(env, "a", "s3://" + bucket + "/p");
    Child b = serve(env, "b", "s3://" + bucket + "/p");
    const std::string url_a = started_url(a);
    const std::string url_b = started_url(b);
    ASSERT_FALSE(url_a.empty() || url_b.empty()) << a.err() << b.err();

    constexpr int ROUNDS = 3;
    std::set<std::string> names;
    for (int round = 0; round < ROUNDS; ++round) {
        // Size and seed change with the round, so each round is a new upload. Round 0 has 3
        // chunks; rounds 1 and 2 have a fourth of 1 and 2 bytes.
        const Upload u = make_upload("mesmo nome.dat", (9 << 20) + round, 3 << 20, 11 + round);
        send_chunks(url_a, u);
        send_chunks(url_b, u);
        // Both finalisations are started before either is waited for, so that they compete for the
        // name.
        Child fa = curl_child(finalize_args(url_a, u));
        Child fb = curl_child(finalize_args(url_b, u));
        ASSERT_EQ(fa.wait(150s), 0);
        ASSERT_EQ(fb.wait(150s), 0);
        const std::string path_a = json_member(fa.out(), "saved_path");
        const std::string path_b = json_member(fb.out(), "saved_path");
        ASSERT_FALSE(path_a.empty()) << fa.out();
        ASSERT_FALSE(path_b.empty()) << fb.out();
        EXPECT_NE(path_a, path_b);
        for (const std::string& path : {path_a, path_b}) {
            names.insert(fs::path(path).filename().string());
            const std::string key = path.substr(std::string("s3://" + bucket + "/").size());
            EXPECT_TRUE(store.get_object(bucket, key, 16 << 20) == u.bytes) << key;
        }
    }
    // Three rounds on two servers give six names: the plain one and _1 to _5, without a gap or a
    // repeat. Which server got which does not matter, hence a set.
    std::set<std::string> expected = {"mesmo nome.dat"};
    for (int n = 1; n < 2 * ROUNDS; ++n)
        expected.insert("mesmo nome_" + std::to_string(n) + ".dat");
    EXPECT_EQ(names, expected);
    EXPECT_TRUE(store.list_multipart_uploads(bucket, "").empty());
    // The reservations made while names were being claimed must be gone as well.
    EXPECT_TRUE(store.list_objects(bucket, "p/.velkaro-reservas/").empty());
}

// Waits until the bucket has a multipart upload in progress (true), or `limit` passes.
bool wait_for_multipart(s3::Client& store, const std::string& bucket,
                        std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Looks every 5 ms. An upload that began and ended between two looks would be missed, so
    // callers need a file large enough to stay in progress for a while.
    while (std::chrono::steady_clock::now() < deadline) {
        if (!store.list_multipart_uploads(bucket, "").empty()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// Uses the same base folder and bucket for both servers: the second one finds the chunks on disk
// and the unfinished multipart upload in the bucket.
TEST_F(S3Serve, ServerKilledMidMultipartLeavesNothingAfterTheNextStart) {
    VELKARO_REQUIRE_S3(env);
    s3::Client store(settings_of(env));
    const std::string bucket = testing::fresh_bucket_name("kill");
    store.create_bucket(bucket);
    const Upload u = make_upload("grande.bin", 96 << 20, 16 << 20, 21);
    {
        Child server = serve(env, "base", "s3://" + bucket);
        const std::string url = started_url(server);
        ASSERT_FALSE(url.empty()) << server.err();
        send_chunks(url, u);
        Child finalize = curl_child(finalize_args(url, u));
        ASSERT_TRUE(wait_for_multipart(store, bucket, 60s));
        // SIGKILL cannot be caught, so the server gets no chance to abort the multipart upload.
        // Curl loses its connection, and therefore its exit code is not checked.
        server.signal(SIGKILL);
        server.wait();
        finalize.wait();
    }
    // The kill came while parts were on their way (the finalisation had not answered).
    const bool cut_mid_upload = !store.list_multipart_uploads(bucket, "").empty();
    RecordProperty("cut_mid_upload", cut_mid_upload ? 1 : 0);

    Child server = serve(env, "base", "s3://" + bucket);
    const std::string url = started_url(server);
    ASSERT_FALSE(url.empty()) << server.err();
    // Asked as soon as the address is announced: the clearing belongs to the start and must be
    // done by then.
    EXPECT_TRUE(store.list_multipart_uploads(bucket, "").empty());
    if (cut_mid_upload) {
        EXPECT_TRUE(store.list_objects(bucket, "").empty());
    }
    // The chunks stayed; the next finalisation completes.
    const std::string reply = curl(finalize_args(url, u));
    EXPECT_EQ(reply.substr(reply.size() - 3), "200") << reply;
    const std::string path = json_member(reply, "saved_path");
    // The folders in the middle are taken from the reply itself, so this checks the bucket and the
    // last name. A grande_1.bin would fail here, as a sign that the interrupted run still occupied
    // the name.
    EXPECT_EQ(path, "s3://" + bucket + "/" +
                        fs::path(path).parent_path().string().substr(
                            std::string("s3://" + bucket + "/").size()) +
                        "/grande.bin");
    const std::string key = path.substr(std::string("s3://" + bucket + "/").size());
    EXPECT_TRUE(store.get_object(bucket, key, 128 << 20) == u.bytes);
    EXPECT_EQ(store.list_objects(bucket, ""), std::vector<std::string>{key});
}

// A cluster of its own, whose gateway this test stops and starts again (the shared one serves
// other tests meanwhile).
class PrivateCluster {
  public:
    // Only builds the path; nothing runs until start(). The process ID keeps test programs that
    // run at the same time in separate folders.
    PrivateCluster()
        : dir_(fs::temp_directory_path() / ("velkaro-s3-private-" + std::to_string(::getpid()))) {}
    // Runs even when start() failed halfway or the gateway is already stopped, so whatever part of
    // the cluster is up gets stopped.
    ~PrivateCluster() {
        run("bash " + script("stop.sh") + " " + dir_.string() + " >/dev/null 2>&1");
    }

    bool start() {
        if (run("CEPH_RGW_OBJECTSTORE=memstore bash " + script("start.sh") + " " + dir_.string() +
                " >/dev/null") != 0)
            return false;
        return load();
    }
    const testing::S3Env& env() const { return env_; }

    // Only the gateway process is killed. Buckets, objects and parts live in the rest of the
    // cluster, so they are there again once start_gateway() has run.
    void stop_gateway() {
        run("kill -9 $(cat " + (dir_ / "run" / "client.rgw.a.pid").string() + ")");
        // Wait until the port no longer answers.
        for (int i = 0; i < 200; ++i) {
            // Any HTTP reply, even an error, makes curl exit with 0; a failure means that the
            // connection no longer works. After 200 tries it returns regardless.
            if (run("curl -s -o /dev/null --max-time 1 " + env_.endpoint) != 0) return;
            std::this_thread::sleep_for(50ms);
        }
    }
    // The way start.sh starts it, on the port in its configuration.
    bool start_gateway() {
        // A killed gateway leaves its pid file behind, which would name a dead process.
        run("rm -f " + (dir_ / "run" / "client.rgw.a.pid").string());
        // radosgw puts itself in the background, so success here only says that it was launched.
        // The loop below waits until it really answers with 200.
        if (run("radosgw -c " + (dir_ / "ceph.conf").string() + " -n client.rgw.a </dev/null >>" +
                (dir_ / "log" / "client.rgw.a.out").string() + " 2>&1") != 0)
            return false;
        for (int i = 0; i < 600; ++i) {
            if (run("curl -s -o /dev/null --max-time 1 -w '%{http_code}' " + env_.endpoint +
                    " | grep -q 200") == 0)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

  private:
    static std::string script(const std::string& name) {
        return std::string(VELKARO_CEPH_SCRIPTS) + "/" + name;
    }
    // Zero only when the shell command exits with 0; for a pipeline that is the status of its last
    // command, such as the grep in start_gateway().
    static int run(const std::string& command) { return std::system(command.c_str()); }
    bool load() {
        std::ifstream in(dir_ / "s3.env");
        std::string line;
        while (std::getline(in, line)) {
            // Split at the first '=', so a value may contain more of them. Lines without one are
            // skipped, and unknown names are ignored.
            const size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            const std::string name = line.substr(0, eq), value = line.substr(eq + 1);
            if (name == "S3_ENDPOINT") env_.endpoint = value;
            if (name == "S3_ACCESS_KEY") env_.access_key = value;
            if (name == "S3_SECRET_KEY") env_.secret_key = value;
        }
        return !env_.endpoint.empty();
    }

    fs::path dir_;
    testing::S3Env env_;
};

TEST_F(S3Serve, GatewayStoppedDuringFinalisationKeepsChunksAndTheNextRunCompletes) {
    VELKARO_REQUIRE_S3(shared);  // the cluster's packages and root are there
    (void)shared;
    // Declared before the server, so it is destroyed after it: the server never outlives the
    // cluster it talks to.
    PrivateCluster cluster;
    ASSERT_TRUE(cluster.start());
    const testing::S3Env& env = cluster.env();
    s3::Client store(settings_of(env));
    const std::string bucket = testing::fresh_bucket_name("down");
    store.create_bucket(bucket);
    Child server = serve(env, "base", "s3://" + bucket);
    const std::string url = started_url(server);
    ASSERT_FALSE(url.empty()) << server.err();
    // 128 MiB in chunks of 16 MiB make 8, the count expected from /upload_status further down.
    const Upload u = make_upload("parado.bin", 128 << 20, 16 << 20, 31);
    send_chunks(url, u);

    Child finalize = curl_child(finalize_args(url, u));
    ASSERT_TRUE(wait_for_multipart(store, bucket, 60s));
    cluster.stop_gateway();
    // The server itself stays up, so curl still gets an answer and exits with 0. The 502 tells the
    // client that the storage behind the server failed.
    ASSERT_EQ(finalize.wait(150s), 0);
    const std::string reply = finalize.out();
    EXPECT_EQ(reply.substr(reply.size() - 3), "502") << reply;
    EXPECT_NE(reply.find("{\"ok\":false,\"error\":\"Falha no armazenamento de objetos: "),
              std::string::npos)
        << reply;
    EXPECT_TRUE(
        server.read_until("ERRO finalizando upload: Falha no armazenamento de objetos: ", 5s))
        << server.out();
    // The chunks are all there.
    const std::string status = curl(
        {"-H", std::string("X-API-Token: ") + TOKEN, url + "/upload_status?upload_id=" + u.id});
    EXPECT_NE(status.find("\"received_chunks\":8"), std::string::npos) << status;

    ASSERT_TRUE(cluster.start_gateway());
    // The same server process goes on, without the clearing a new start would do. It must finish
    // from the chunks it kept and leave no parts of the interrupted attempt in the bucket.
    const std::string again = curl(finalize_args(url, u));
    EXPECT_EQ(again.substr(again.size() - 3), "200") << again;
    const std::string key =
        json_member(again, "saved_path").substr(std::string("s3://" + bucket + "/").size());
    EXPECT_TRUE(store.get_object(bucket, key, 160 << 20) == u.bytes);
    EXPECT_TRUE(store.list_multipart_uploads(bucket, "").empty());
    EXPECT_EQ(store.list_objects(bucket, ""), std::vector<std::string>{key});
}

}  // namespace
}  // namespace velkaro
