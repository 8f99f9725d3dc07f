/*
 * Runs a local HTTPS server built on libsoup, on its own thread and GLib main context, to test
 * http_get's transport rules and the UpdaterBuilder and UpdateChecker flow. Tests set a Route per
 * path, and the server's handler records each request's Accept header and count. The fixture's
 * HttpClientOptions trust only the server's own certificate and leave redirects off. The longest
 * test follows the full path: check reads the feed, download fetches the file, verify checks its
 * signature against file name and version, and install replaces the AppImage and keeps a backup.
 */
#include "updates/update_service.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "minisign_fixture.h"
#include "shell/app/appimage_fixture.h"
#include "shell/app/running_appimage.h"
#include "shell/base/gobject_ptr.h"

using tavik::config::SemanticVersion;
using tavik::shell::GObjectPtr;
using tavik::shell::running_appimage;
using tavik::shell::RunningAppImage;
using tavik::updates::http_get;
using tavik::updates::HttpClientOptions;
using tavik::updates::UpdaterBuilder;
using tavik::url::Url;

namespace {

using namespace std::chrono_literals;

// One canned answer per path. A non-empty raw takes precedence over every other field, then
// trickle; otherwise status, Location and body are sent.
struct Route {
    unsigned status = 200;
    std::string body;
    std::string location;  // for redirects
    bool trickle = false;  // one byte every 100 ms, never ending
    std::string raw;       // sent as it is on the connection, which then closes
};

Route reply(unsigned status, std::string body = {}) {
    Route route;
    route.status = status;
    route.body = std::move(body);
    return route;
}

Route redirect(unsigned status, std::string location) {
    Route route;
    route.status = status;
    route.location = std::move(location);
    return route;
}

Route trickle() {
    Route route;
    route.trickle = true;
    return route;
}

// A 200 that announces `announced` bytes, sends `body` and closes.
Route cut_short(std::size_t announced, std::string body) {
    // Content-Length is written by hand so it can disagree with the body. With Connection: close,
    // the client sees the stream end early whenever announced exceeds the body size.
    Route route;
    route.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                std::to_string(announced) + "\r\nConnection: close\r\n\r\n" + body;
    return route;
}

// An HTTPS server on 127.0.0.1 with a self-signed certificate made for the
// test, running its own main context on a thread of its own.
class TestServer {
public:
    // Makes an EC P-256 self-signed certificate whose subject alternative name is the loopback IP,
    // so only that literal host matches. A failing openssl command only records a failure; the
    // server thread then fails to load the files and reports port 0.
    explicit TestServer(const std::string& dir) {
        cert_ = dir + "/cert.pem";
        const std::string key = dir + "/key.pem";
        const std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-keyout " +
            key + " -out " + cert_ +
            " -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null";
        if (std::system(command.c_str()) != 0) ADD_FAILURE() << "openssl could not make a certificate";
        // The constructor blocks on the future until serve reports the port. serve must not touch
        // the promise after set_value, because it lives on this constructor's stack.
        std::promise<unsigned> port;
        auto ready = port.get_future();
        thread_ = std::thread([this, key, &port] { serve(key, port); });
        port_ = ready.get();
    }
    // The quit runs on the server's own context, not on this thread. join then waits for serve to
    // disconnect the server and release its loop and context.
    ~TestServer() {
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
    }

    void route(const std::string& path, Route route) {
        // The handler reads routes on the server thread, so every access takes the mutex.
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(route);
    }
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return "https://" + host + ":" + std::to_string(port_) + path;
    }
    // operator[] inserts a default, so a path never requested gives an empty text here and 0 from
    // requests.
    std::string accept_seen(const std::string& path) {
        std::lock_guard lock(mutex_);
        return accept_[path];
    }
    int requests(const std::string& path) {
        std::lock_guard lock(mutex_);
        return count_[path];
    }
    // Trusts exactly the test certificate.
    GObjectPtr<GTlsDatabase> trust() const {
        // A file database holding only the generated certificate; the fixture passes it as
        // tls_database, so no system store is consulted.
        return GObjectPtr<GTlsDatabase>::adopt(g_tls_file_database_new(cert_.c_str(), nullptr));
    }

private:
    // Runs entirely on the new thread. Its context becomes the thread default, so the server's
    // sources attach there. context_ and loop_ are set before set_value, which the destructor
    // relies on.
    void serve(const std::string& key, std::promise<unsigned>& port) {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        GError* error = nullptr;
        auto certificate = GObjectPtr<GTlsCertificate>::adopt(
            g_tls_certificate_new_from_files(cert_.c_str(), key.c_str(), &error));
        if (!certificate) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            port.set_value(0);
            return;
        }
        auto server =
            GObjectPtr<SoupServer>::adopt(soup_server_new("tls-certificate", certificate.get(), nullptr));
        soup_server_add_handler(server.get(), nullptr, &TestServer::handle, this, nullptr);
        // Port 0 lets the system pick a free port, which is read back from the server's URIs.
        soup_server_listen_local(
            server.get(), 0,
            static_cast<SoupServerListenOptions>(SOUP_SERVER_LISTEN_HTTPS | SOUP_SERVER_LISTEN_IPV4_ONLY),
            nullptr);
        GSList* uris = soup_server_get_uris(server.get());
        port.set_value(uris != nullptr ? static_cast<unsigned>(g_uri_get_port(static_cast<GUri*>(uris->data)))
                                       : 0);
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
        // Blocks until the destructor's quit. Teardown then disconnects and drops the server
        // before releasing the loop and context it used.
        g_main_loop_run(loop_);
        soup_server_disconnect(server.get());
        server = {};
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    static void handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                       gpointer self) {
        // Runs on the server thread for every path. The Accept header and count are recorded
        // before the route lookup, so unrouted paths still count. The route is copied out so the
        // lock is not held while replying.
        auto* server = static_cast<TestServer*>(self);
        Route route;
        {
            std::lock_guard lock(server->mutex_);
            const char* accept =
                soup_message_headers_get_one(soup_server_message_get_request_headers(message), "Accept");
            server->accept_[path] = accept != nullptr ? accept : "";
            ++server->count_[path];
            auto it = server->routes_.find(path);
            if (it == server->routes_.end()) {
                soup_server_message_set_status(message, 404, nullptr);
                return;
            }
            route = it->second;
        }
        if (!route.raw.empty()) {
            // Stealing the connection takes it away from libsoup, so the raw bytes are the entire
            // reply with no framing added.
            auto connection = GObjectPtr<GIOStream>::adopt(soup_server_message_steal_connection(message));
            g_output_stream_write_all(g_io_stream_get_output_stream(connection.get()), route.raw.data(),
                                      route.raw.size(), nullptr, nullptr, nullptr);
            g_io_stream_close(connection.get(), nullptr, nullptr);
            return;
        }
        soup_server_message_set_status(message, route.status, nullptr);
        if (!route.location.empty())
            soup_message_headers_replace(soup_server_message_get_response_headers(message), "Location",
                                         route.location.c_str());
        if (route.trickle) {
            // Chunked encoding lets the body grow without a length. The timeout source holds a
            // reference on the message, released by g_object_unref when the source is destroyed.
            // Every 100 ms it appends one byte and unpauses, and it returns G_SOURCE_CONTINUE, so
            // it never stops on its own.
            soup_message_headers_set_encoding(soup_server_message_get_response_headers(message),
                                              SOUP_ENCODING_CHUNKED);
            g_object_ref(message);
            GSource* tick = g_timeout_source_new(100);
            g_source_set_callback(
                tick,
                [](gpointer data) -> gboolean {
                    auto* message = static_cast<SoupServerMessage*>(data);
                    soup_message_body_append(soup_server_message_get_response_body(message), SOUP_MEMORY_COPY,
                                             "x", 1);
                    soup_server_message_unpause(message);
                    return G_SOURCE_CONTINUE;
                },
                message, g_object_unref);
            // Attached to the thread-default context, which is the one serve pushed.
            g_source_attach(tick, g_main_context_get_thread_default());
            g_source_unref(tick);
            // The source stops when the client goes: the message is then finished.
            g_signal_connect(message, "finished", G_CALLBACK(+[](SoupServerMessage*, gpointer) {}), nullptr);
            return;
        }
        // The body is copied, so the local Route may go out of scope when handle returns.
        soup_server_message_set_response(message, "application/octet-stream", SOUP_MEMORY_COPY,
                                         route.body.data(), route.body.size());
    }

    std::string cert_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    unsigned port_ = 0;
    std::mutex mutex_;
    std::map<std::string, Route> routes_;
    std::map<std::string, std::string> accept_;
    std::map<std::string, int> count_;
};

Url parsed(const std::string& text) {
    // Dereferences the parse result unchecked, so callers pass only well-formed URL texts.
    return *Url::parse(text);
}

std::string text_of(const std::vector<std::uint8_t>& body) {
    return std::string(body.begin(), body.end());
}

// The AppImage at `path` as the update task finds it at start.
RunningAppImage running(const std::string& path) {
    struct stat info;
    // Device and inode from stat form the identity; a failed stat records a test failure.
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return {path, {info.st_dev, info.st_ino}};
}

class UpdateService : public ::testing::Test {
protected:
    // fixture_ is declared before server_, so it is already constructed when its path is handed to
    // the server for the certificate files.
    UpdateService() : server_(fixture_.path("")) {
        fixture_.make_key("release");
        // trust_ owns the database while options_ holds only its raw pointer, so trust_ must
        // outlive every request made with options_.
        trust_ = server_.trust();
        options_.follow_redirects = false;
        options_.tls_database = trust_.get();
    }

    // A checker as the update task builds it, against the test server.
    std::expected<tavik::updates::UpdateChecker, std::string> checker(const RunningAppImage& appimage) {
        // Running version 0.1.2 and the appimage kind, with the fixture's release key.
        UpdaterBuilder builder(fixture_.public_key("release"), true, *SemanticVersion::parse("0.1.2"),
                               "appimage", appimage);
        if (auto set = builder.endpoints({parsed(server_.url("/feed.json"))}); !set)
            return std::unexpected(set.error());
        // configure_http replaces the builder's HTTP options wholesale with the fixture's:
        // redirects off and trust limited to the test certificate.
        builder.configure_http([this](HttpClientOptions& http) { http = options_; }).timeout(120s);
        return builder.build();
    }

    MinisignFixture fixture_;
    TestServer server_;
    GObjectPtr<GTlsDatabase> trust_;
    HttpClientOptions options_;
};

}  // namespace

TEST_F(UpdateService, GetReturnsStatusAndBodyAndSendsAccept) {
    server_.route("/feed.json", reply(200, "{\"version\":\"1.0.0\"}"));
    auto answer = http_get(parsed(server_.url("/feed.json")), options_, 120s, 1024, "application/json");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 200u);
    EXPECT_EQ(text_of(answer->body), "{\"version\":\"1.0.0\"}");
    EXPECT_EQ(server_.accept_seen("/feed.json"), "application/json");

    server_.route("/none", reply(204));
    auto none = http_get(parsed(server_.url("/none")), options_, 120s, 1024);
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(none->status, 204u);
    // A 404 is a successful request carrying its status; deciding what a status means is left to
    // the caller.
    auto missing = http_get(parsed(server_.url("/missing")), options_, 120s, 1024);
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(missing->status, 404u);
}

TEST_F(UpdateService, RedirectsAreFailuresWhenNotFollowed) {
    server_.route("/target", reply(200, "mirror"));
    // Every redirect status fails with following off, and the target's count of 0 shows no request
    // reached it.
    for (unsigned status : {301u, 302u, 303u, 307u, 308u}) {
        server_.route("/moved", redirect(status, server_.url("/target")));
        EXPECT_FALSE(http_get(parsed(server_.url("/moved")), options_, 120s, 1024)) << status;
    }
    EXPECT_EQ(server_.requests("/target"), 0);
    // The same answer is followed where redirects are on: the switch is what refuses.
    HttpClientOptions following = options_;
    following.follow_redirects = true;
    // The route still holds the last redirect set, a 308.
    auto followed = http_get(parsed(server_.url("/moved")), following, 120s, 1024);
    ASSERT_TRUE(followed) << followed.error();
    EXPECT_EQ(text_of(followed->body), "mirror");
}

TEST_F(UpdateService, OnlyTrustedHttpsWithTheRightHostName) {
    server_.route("/feed.json", reply(200, "{}"));
    // Plain http is refused outright.
    EXPECT_FALSE(http_get(parsed("http://127.0.0.1:1/feed.json"), options_, 120s, 1024));
    HttpClientOptions system_store = options_;
    system_store.tls_database = nullptr;
    // With no tls_database the system store is used, which does not know the self-signed
    // certificate.
    EXPECT_FALSE(http_get(parsed(server_.url("/feed.json")), system_store, 120s, 1024));
    // The certificate names 127.0.0.1 only.
    EXPECT_FALSE(http_get(parsed(server_.url("/feed.json", "localhost")), options_, 120s, 1024));
    EXPECT_TRUE(http_get(parsed(server_.url("/feed.json")), options_, 120s, 1024));
}

TEST_F(UpdateService, BodiesOverTheLimitFail) {
    server_.route("/big", reply(200, std::string(4097, 'b')));
    // The limit is inclusive: 4097 bytes fail with a limit of 4096 and pass with 4097.
    EXPECT_FALSE(http_get(parsed(server_.url("/big")), options_, 120s, 4096));
    auto exact = http_get(parsed(server_.url("/big")), options_, 120s, 4097);
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->body.size(), 4097u);
}

TEST_F(UpdateService, TheTimeLimitCoversTheWholeBody) {
    // A byte every 100 ms keeps each read short; only the overall limit ends it.
    server_.route("/slow", trickle());
    // The body never ends, so only the 1 s overall limit can stop the call.
    auto answer = http_get(parsed(server_.url("/slow")), options_, 1s, 1 << 20);
    EXPECT_FALSE(answer);
}

TEST_F(UpdateService, BuilderRefusesWhatCannotWork) {
    const std::string appimage_path = fixture_.path("Tavik.AppImage");
    MinisignFixture::write(appimage_path, "old");
    // Each refusal comes from one change to the working first case: no endpoint, a plain-http
    // endpoint, a key missing its first 8 characters, a kind without a self-replacing row, an
    // empty kind, or no running AppImage.
    const auto build = [&](std::string key, std::string kind, std::vector<Url> endpoints,
                           std::expected<RunningAppImage, std::string> installed) {
        UpdaterBuilder builder(std::move(key), true, *SemanticVersion::parse("0.1.2"), std::move(kind),
                               std::move(installed));
        // An empty list skips endpoints() entirely; a rejected list returns false before build is
        // tried.
        if (!endpoints.empty() && !builder.endpoints(std::move(endpoints))) return false;
        builder.timeout(120s);
        return builder.build().has_value();
    };
    const std::string key = fixture_.public_key("release");
    const Url feed = parsed(server_.url("/feed.json"));
    const RunningAppImage appimage = running(appimage_path);
    EXPECT_TRUE(build(key, "appimage", {feed}, appimage));
    EXPECT_FALSE(build(key, "appimage", {}, appimage));
    EXPECT_FALSE(build(key, "appimage", {parsed("http://127.0.0.1/feed.json")}, appimage));
    EXPECT_FALSE(build(key.substr(8), "appimage", {feed}, appimage));
    EXPECT_FALSE(build(key, "deb", {feed}, appimage));
    EXPECT_FALSE(build(key, "", {feed}, appimage));
    EXPECT_FALSE(
        build(key, "appimage", {feed}, std::unexpected(std::string("not running from an AppImage"))));
}

// The AppImage path is a symlink; install_path resolves it, so the real file is the one that gets
// replaced.
TEST_F(UpdateService, InstallsTheRealFileBehindTheAppImagePath) {
    const std::string real = fixture_.path("Tavik-real.AppImage");
    const std::string link = fixture_.path("Tavik.AppImage");
    const std::string appdir = fixture_.path("mount");
    MinisignFixture::write(real, appimage_bytes("old release"));
    std::filesystem::create_symlink(real, link);
    std::filesystem::create_directories(appdir + "/usr/bin");
    MinisignFixture::write(appdir + "/usr/bin/tavik-desktop", "client");
    auto found = running_appimage({.appimage = link,
                                   .appdir = appdir,
                                   .executable = appdir + "/usr/bin/tavik-desktop",
                                   .runtime = real});
    ASSERT_TRUE(found) << found.error();
    auto built = checker(*found);
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->install_path(), std::filesystem::canonical(real).string());
}

TEST_F(UpdateService, CheckDownloadVerifyAndInstallAgainstTheServer) {
    const std::string appimage = fixture_.path("Tavik.AppImage");
    MinisignFixture::write(appimage, "old release");
    const RunningAppImage found = running(appimage);
    const std::string file_name = "Tavik-1.4.0-linux-x64.AppImage";
    const std::string release = small_appimage("new release " + std::string(300000, 'r'));
    const std::string signature = MinisignFixture::base64(
        fixture_.sign("release", release, "timestamp:1\tfile:" + file_name + "\tversion:1.4.0"));
    const std::string path = "/downloads/tavik/1.4.0/" + file_name;
    server_.route(path, reply(200, release));
    // The feed offers v1.4.0 under the first platform key, with a signature whose trusted comment
    // names the file and version.
    server_.route("/feed.json",
                  reply(200, R"({"version":"v1.4.0","platforms":{"linux-x86_64-appimage":{"url":")" +
                                 server_.url(path) + R"(","signature":")" + signature + R"("}}})"));
    auto built = checker(found);
    ASSERT_TRUE(built) << built.error();
    auto offer = built->check();
    ASSERT_TRUE(offer) << offer.error();
    ASSERT_TRUE(*offer);
    EXPECT_EQ((*offer)->version_text, "1.4.0");
    EXPECT_EQ(server_.accept_seen("/feed.json"), "application/json");

    auto file = built->download(**offer, nullptr, nullptr);
    ASSERT_TRUE(file) << file.error();
    // The download must equal the served release byte for byte.
    EXPECT_EQ(text_of(*file), release);

    // A signature made for another version, another file, or over other
    // bytes, is refused.
    auto other_version = **offer;
    other_version.signature =
        MinisignFixture::base64(fixture_.sign("release", release, "file:" + file_name + "\tversion:1.3.9"));
    EXPECT_FALSE(built->verify(other_version, file_name, *file));
    EXPECT_FALSE(built->verify(**offer, "Tavik-1.4.0-windows-x64.exe", *file));
    auto truncated = *file;
    truncated.resize(truncated.size() - 1);
    EXPECT_FALSE(built->verify(**offer, file_name, truncated));

    // A correctly signed file that is not an AppImage, or whose runtime
    // would find no image, is never installed.
    for (const std::string& unstartable :
         {"#!/bin/sh\necho 1.4.0\n" + std::string(100, '#'), release.substr(0, release.size() / 2)}) {
        auto signed_offer = **offer;
        signed_offer.signature = MinisignFixture::base64(
            fixture_.sign("release", unstartable, "file:" + file_name + "\tversion:1.4.0"));
        const std::vector<std::uint8_t> unstartable_bytes(unstartable.begin(), unstartable.end());
        // verify passes for these files, so the refusal comes from install's own check of the
        // file, and the old AppImage stays untouched.
        ASSERT_TRUE(built->verify(signed_offer, file_name, unstartable_bytes));
        EXPECT_FALSE(built->install(unstartable_bytes));
        EXPECT_EQ(MinisignFixture::read(appimage), "old release");
    }

    ASSERT_TRUE(built->installable());
    ASSERT_TRUE(built->verify(**offer, file_name, *file));
    auto installed = built->install(*file);
    ASSERT_TRUE(installed) << installed.error().why;
    EXPECT_EQ(MinisignFixture::read(appimage), release);
    // What the restart gets: the new file by its descriptor, the old one kept beside it.
    EXPECT_EQ(installed->path, appimage);
    // A fresh stat of the path shows the new file's device and inode.
    EXPECT_EQ(installed->identity, running(appimage).identity);
    EXPECT_EQ(MinisignFixture::read(fixture_.path(installed->backup)), "old release");
    // The next client removes the backup.
    built->remove_leftovers();
    EXPECT_FALSE(std::filesystem::exists(fixture_.path(installed->backup)));
}

TEST_F(UpdateService, ABodyShorterThanAnnouncedIsAFailedRequest) {
    // The server announces more than it sends, then closes the connection.
    server_.route("/cut", cut_short(1000, std::string(600, 'c')));
    // A body shorter than its Content-Length fails, even when nothing at all was sent.
    EXPECT_FALSE(http_get(parsed(server_.url("/cut")), options_, 120s, 4096));
    server_.route("/empty", cut_short(10, ""));
    EXPECT_FALSE(http_get(parsed(server_.url("/empty")), options_, 120s, 4096));
    // The same answer complete is read.
    server_.route("/whole", cut_short(600, std::string(600, 'c')));
    auto whole = http_get(parsed(server_.url("/whole")), options_, 120s, 4096);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->body.size(), 600u);

    // A feed cut short is a failed check, not a document read as far as it came.
    const std::string appimage = fixture_.path("Tavik.AppImage");
    MinisignFixture::write(appimage, "old release");
    auto built = checker(running(appimage));
    ASSERT_TRUE(built) << built.error();
    const std::string feed = R"({"version":"1.4.0","url":")" + server_.url("/dl") + R"(","signature":"s"})";
    // The JSON is complete but 40 bytes short of the announced length, and the check still fails.
    server_.route("/feed.json", cut_short(feed.size() + 40, feed));
    EXPECT_FALSE(built->check());
    server_.route("/feed.json", cut_short(feed.size(), feed));
    auto offer = built->check();
    ASSERT_TRUE(offer && *offer);
    server_.route("/dl", cut_short(5000, appimage_bytes("half a release")));
    EXPECT_FALSE(built->download(**offer, nullptr, nullptr));
}

// check outcomes in order: 204 and an equal version are successful checks with no offer. A
// redirect, a 500, or a body that is not JSON is an error, and the redirect target is never
// requested. A download answered by a redirect fails as well.
TEST_F(UpdateService, CheckOutcomes) {
    const std::string appimage = fixture_.path("Tavik.AppImage");
    MinisignFixture::write(appimage, "old release");
    auto built = checker(running(appimage));
    ASSERT_TRUE(built) << built.error();

    server_.route("/feed.json", reply(204));
    auto none = built->check();
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);

    server_.route("/feed.json", reply(200, R"({"version":"0.1.2","url":"https://x/","signature":"s"})"));
    auto same = built->check();
    ASSERT_TRUE(same) << same.error();
    EXPECT_FALSE(*same);

    server_.route("/elsewhere.json", reply(200, R"({"version":"9.0.0","url":"https://x/","signature":"s"})"));
    server_.route("/feed.json", redirect(302, server_.url("/elsewhere.json")));
    EXPECT_FALSE(built->check());
    EXPECT_EQ(server_.requests("/elsewhere.json"), 0);
    server_.route("/feed.json", reply(500, "{}"));
    EXPECT_FALSE(built->check());
    server_.route("/feed.json", reply(200, "<html>"));
    EXPECT_FALSE(built->check());

    // A download that answers with a redirect fails too.
    server_.route("/feed.json",
                  reply(200, R"({"version":"1.4.0","url":")" + server_.url("/dl") + R"(","signature":"s"})"));
    server_.route("/dl", redirect(302, server_.url("/elsewhere.json")));
    auto offer = built->check();
    ASSERT_TRUE(offer && *offer);
    EXPECT_FALSE(built->download(**offer, nullptr, nullptr));
}
