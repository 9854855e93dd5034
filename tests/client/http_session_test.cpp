/*
 * Drives a real `HttpSession` against a fake server on the local machine and checks both ends: the
 * requests the server recorded, and the reply or `Failure` text the caller gets. Each test builds
 * its own server and session, so connection counts and recorded requests start from zero. Replies
 * are canned by a handler given to the server, while `failure_of` turns a thrown `Failure` into a
 * string that can be searched.
 */
#include "client/http_session.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "common/failure.h"
#include "tests/client/fake_http_server.h"
#include "tests/support/temp_dir.h"

namespace velkaro {
namespace {

using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::http_response;

const HttpLimits QUICK{std::chrono::seconds(5), std::chrono::seconds(5)};

// Captures by copy because the server runs the handler later, when temporaries passed as arguments
// are already gone.
FakeHttpServer::Handler answer(int status, const std::string& reason, const std::string& body) {
    return [=](const FakeRequest&) { return http_response(status, reason, body); };
}

// Only `Failure` is caught, so another exception type still fails the test. A call that succeeds
// yields the fixed text, which the searches then miss and print.
std::string failure_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const Failure& e) {
        return e.what();
    }
    return "(no failure)";
}

TEST(HttpSession, SendsEncodedRequestsOverOneConnection) {
    testing::TempDir dir;
    // 300 KiB is 307200 bytes and the part covers 1000 to 205800, so file bytes lie on both sides
    // of it and a wrong offset or length shows.
    const std::string content = testing::pattern_bytes(300 * 1024, 7);
    testing::write_file(dir / "data.bin", content);
    FakeHttpServer server(answer(200, "OK", "{}"));
    HttpSession session;
    const HttpFields token{{"X-API-Token", "t0k"}};

    session.get(server.url() + "/status", {{"upload_id", "a b&c=\xc3\xa9"}}, token, QUICK);
    session.post_form(server.url() + "/finalize", {{"upload_id", "x y&z"}}, token, QUICK);
    FilePart part{"chunk", "data.bin.part1", "application/octet-stream", dir / "data.bin",
                  1000,    200 * 1024};
    session.post_multipart(server.url() + "/chunk", {{"upload_id", "u1"}, {"chunk_index", "1"}},
                           part, token, QUICK);

    const auto requests = server.requests();
    // Stops the test here on a mismatch, since the checks below index up to 2.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(server.connections(), 1);
    for (const FakeRequest& r : requests) {
        EXPECT_NE(r.head.find("\r\nX-API-Token: t0k\r\n"), std::string::npos);
        // libcurl can add `Expect: 100-continue` to larger bodies and then hold the body back for
        // an interim reply.
        EXPECT_FALSE(r.has_header("Expect"));
    }
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/status?upload_id=a%20b%26c%3D%C3%A9");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].body, "upload_id=x%20y%26z");
    EXPECT_NE(requests[1].head.find("application/x-www-form-urlencoded"), std::string::npos);

    const std::string& body = requests[2].body;
    // The closing `\r\n--` begins the next boundary, which proves the part ends exactly after its
    // 204800 bytes.
    const std::string expected_part =
        "Content-Disposition: form-data; name=\"chunk\"; filename=\"data.bin.part1\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n" +
        content.substr(1000, 200 * 1024) + "\r\n--";
    EXPECT_NE(body.find(expected_part), std::string::npos);
    // A missing field gives `npos`, the largest value, so it fails on the left side. The fields
    // must come before the file part.
    EXPECT_LT(body.find("name=\"upload_id\"\r\n\r\nu1\r\n"), body.find("name=\"chunk_index\""));
    EXPECT_LT(body.find("name=\"chunk_index\"\r\n\r\n1\r\n"), body.find(expected_part));
}

TEST(HttpSession, AnyStatusComesBackWithItsText) {
    FakeHttpServer server(answer(503, "Service Unavailable", "fora do ar"));
    HttpSession session;
    // An HTTP error status is a normal reply here, not a `Failure`.
    const HttpReply reply = session.get(server.url() + "/x", {}, {}, QUICK);
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, "fora do ar");
    EXPECT_EQ(reply.reason, "Service Unavailable");
}

TEST(HttpSession, ServerThatNeverAnswersHitsTheReplyLimit) {
    FakeHttpServer server([](const FakeRequest&) { return std::nullopt; });
    HttpSession session;
    const std::string message = failure_of([&] {
        // The second limit is cut to one second, and the message must quote that value.
        session.get(server.url() + "/slow", {}, {},
                    HttpLimits{std::chrono::seconds(5), std::chrono::seconds(1)});
    });
    EXPECT_NE(message.find("Tempo esgotado"), std::string::npos) << message;
    EXPECT_NE(message.find("1 s"), std::string::npos) << message;
}

TEST(HttpSession, ConnectionFailureCarriesLibcurlWords) {
    // A port that was just free: nothing listens there.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so `bind` picks a free one and `getsockname` reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    HttpSession session;
    const std::string message = failure_of([&] {
        session.get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", {}, {},
                    QUICK);
    });
    EXPECT_NE(message.find("Failed to connect to 127.0.0.1 port"), std::string::npos) << message;

    // Only the failure itself is checked for a scheme other than HTTP, not its wording.
    EXPECT_NE(failure_of([&] { session.get("ftp://127.0.0.1/", {}, {}, QUICK); }), "(no failure)");
}

TEST(HttpSession, HeaderWithLineBreakIsRefusedWithoutShowingIt) {
    FakeHttpServer server(answer(200, "OK", "{}"));
    HttpSession session;
    const std::string message = failure_of([&] {
        // Sent as it stands, the line break would end this header and start a second one.
        session.get(server.url(), {}, {{"X-API-Token", "secret\r\nX-Evil: 1"}}, QUICK);
    });
    EXPECT_NE(message.find("X-API-Token"), std::string::npos) << message;
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
    // The refusal comes before anything reaches the server.
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpSession, FileShorterThanItsRangeFailsTheRequest) {
    testing::TempDir dir;
    testing::write_file(dir / "short.bin", "abc");
    FakeHttpServer server(answer(200, "OK", "{}"));
    HttpSession session;
    // The range asks for 10 bytes from a file of 3, and the message must name the file.
    FilePart part{"chunk", "short.bin.part0", "application/octet-stream", dir / "short.bin", 0, 10};
    const std::string message =
        failure_of([&] { session.post_multipart(server.url(), {}, part, {}, QUICK); });
    EXPECT_NE(message.find("short.bin"), std::string::npos) << message;
}

}  // namespace
}  // namespace velkaro
