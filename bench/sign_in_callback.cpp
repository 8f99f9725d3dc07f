// The loopback sign-in receiver, timed against the real listener and wait loop.
//
//   bench-sign-in-callback latency [--callbacks N] [--max-delay-ms D]
//   bench-sign-in-callback idle [--seconds S]
//
// latency: N fresh requests (default 1000). Each opens a listener, starts
//   wait_for_callback on its own thread as the client's blocking worker does,
//   lets it wait a random 0..D ms (default 110: more than one 100 ms idle
//   pause, so every phase of the wait is hit), then plays the browser: connect,
//   send the callback, read the whole reply. The time from just before
//   connect() to the last byte of the 200 reply is one sample.
// idle: one request waits S seconds (default 30) with nobody connecting. The
//   waiting thread's CPU time, times run and context switches are read from
//   /proc/self/task/TID/{schedstat,status} before and after, and the same
//   summed over the process's threads; then the request is cancelled, and the
//   time until the wait returns is reported too. A reference thread that only
//   sleeps in poll() at the same 100 ms period runs alongside and is reported
//   on its own (and left out of the process figures): it is the machine's
//   price of ten wake-ups a second.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop_sign_in/browser_sign_in.h"
#include "desktop_sign_in/callback_receiver.h"
#include "desktop_sign_in/loopback_listener.h"
#include "desktop_sign_in/sign_in_request.h"
#include "desktop_sign_in/wait_for_callback.h"

namespace sign_in = tavik::desktop_sign_in;
using Clock = std::chrono::steady_clock;

namespace {

// Tokens of the right shape; the receiver only checks shape and equality.
constexpr const char* kState = "State0123456789abcdefghijklmnopqrstuvwxyzAB";
constexpr const char* kCode = "Code-0123456789_abcdefghijklmnopqrstuvwxyzA";

[[noreturn]] void die(const std::string& text) {
    std::fprintf(stderr, "bench-sign-in-callback: %s\n", text.c_str());
    std::exit(1);
}

struct Request {
    std::shared_ptr<sign_in::BrowserSignIn> pending = std::make_shared<sign_in::BrowserSignIn>();
    std::uint16_t port = 0;
    std::future<std::expected<std::string, std::string>> result;
    std::promise<pid_t> waiting_thread;
};

// A new pending request with its listener and its waiting thread.
std::unique_ptr<Request> start_request() {
    auto request = std::make_unique<Request>();
    auto listener = sign_in::LoopbackListener::open();
    if (!listener) die("listener: " + listener.error());
    request->port = listener->port();
    auto redirect = sign_in::redirect_uri(request->port);
    if (!redirect) die("redirect URI: " + redirect.error());
    {
        auto slot = request->pending->pending_state.lock();
        if (!slot) die(slot.error());
        **slot = std::string(kState);
    }
    sign_in::WaitParameters parameters{
        request->pending, kState, std::move(*listener), *redirect, Clock::now() + std::chrono::seconds(300),
        nullptr};
    std::packaged_task<std::expected<std::string, std::string>()> task(
        [parameters = std::move(parameters), tid = &request->waiting_thread]() mutable {
            tid->set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
            return sign_in::wait_for_callback(std::move(parameters));
        });
    request->result = task.get_future();
    std::thread(std::move(task)).detach();
    return request;
}

// The browser's part: returns the seconds from connect() to the reply's last byte.
double browse(std::uint16_t port, std::string& reply) {
    const std::string head = std::string("GET /tavik/desktop/callback?code=") + kCode + "&state=" + kState +
                             " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nUser-Agent: bench\r\nAccept: text/html\r\nConnection: keep-alive\r\n\r\n";
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const auto start = Clock::now();
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        die("connect failed");
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size()))
        die("send failed");
    reply.clear();
    char buffer[1024];
    // The reply says Connection: close, so its end is the end of the stream.
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) die("recv failed");
        if (n == 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    const auto end = Clock::now();
    ::close(fd);
    return std::chrono::duration<double>(end - start).count();
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    // Nearest rank: the smallest value with at least p of the samples at or below it.
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

int latency(int callbacks, int max_delay_ms) {
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delay_us(0, max_delay_ms * 1000);
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(callbacks));
    std::string reply;
    for (int i = 0; i < callbacks; ++i) {
        auto request = start_request();
        request->waiting_thread.get_future().wait();
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        samples.push_back(browse(request->port, reply));
        auto outcome = request->result.get();
        if (!outcome || *outcome != kCode) die("the wait did not yield the code: " + outcome.error());
        if (!reply.starts_with("HTTP/1.1 200 OK\r\n") ||
            reply.find("\r\nContent-Length: 61\r\n") == std::string::npos ||
            !reply.ends_with(std::string("\r\n\r\n") + std::string(sign_in::kApprovedPage)))
            die("unexpected reply: " + reply);
    }
    double sum = 0;
    for (double s : samples)
        sum += s;
    std::printf("callbacks %d (fresh request each, connect after 0..%d ms of waiting)\n", callbacks,
                max_delay_ms);
    std::printf("median_ms %.3f\np99_ms %.3f\nmean_ms %.3f\nmin_ms %.3f\nmax_ms %.3f\n",
                percentile(samples, 0.5) * 1e3, percentile(samples, 0.99) * 1e3,
                sum / static_cast<double>(samples.size()) * 1e3,
                *std::min_element(samples.begin(), samples.end()) * 1e3,
                *std::max_element(samples.begin(), samples.end()) * 1e3);
    return 0;
}

struct Usage {
    double cpu_seconds = 0;  // on-CPU time, from schedstat (nanoseconds)
    long timeslices = 0;     // times it was run, from schedstat
    long voluntary = 0;      // context switches, from status
    long involuntary = 0;
};

Usage read_usage(const std::string& folder) {
    Usage usage;
    std::ifstream schedstat(folder + "/schedstat");
    double run_ns = 0;
    double wait_ns = 0;
    schedstat >> run_ns >> wait_ns >> usage.timeslices;
    usage.cpu_seconds = run_ns / 1e9;
    std::ifstream status(folder + "/status");
    std::string line;
    while (std::getline(status, line)) {
        std::istringstream fields(line);
        std::string key;
        long value = 0;
        fields >> key >> value;
        if (key == "voluntary_ctxt_switches:") usage.voluntary = value;
        if (key == "nonvoluntary_ctxt_switches:") usage.involuntary = value;
    }
    return usage;
}

// Summed over every thread of the process: /proc/self/schedstat is the main
// thread's only.
Usage process_usage() {
    Usage total;
    std::vector<std::string> tasks;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') tasks.push_back(std::string("/proc/self/task/") + entry->d_name);
        closedir(dir);
    }
    for (const auto& task : tasks) {
        const Usage usage = read_usage(task);
        total.cpu_seconds += usage.cpu_seconds;
        total.timeslices += usage.timeslices;
        total.voluntary += usage.voluntary;
        total.involuntary += usage.involuntary;
    }
    return total;
}

void print_usage(const char* who, const Usage& before, const Usage& after, double seconds) {
    const double cpu = after.cpu_seconds - before.cpu_seconds;
    const long switches = (after.voluntary - before.voluntary) + (after.involuntary - before.involuntary);
    std::printf(
        "%s_cpu_ms %.3f\n%s_cpu_percent_of_one_core %.5f\n%s_wakeups_per_second %.2f\n"
        "%s_context_switches_per_second %.2f\n",
        who, cpu * 1e3, who, cpu / seconds * 100, who,
        static_cast<double>(after.timeslices - before.timeslices) / seconds, who,
        static_cast<double>(switches) / seconds);
}

// What one wake-up costs on this machine, whatever the code: a thread that
// only sleeps in poll() for 100 ms at a time on an idle listening socket, run
// beside the wait loop so both see the same machine.
struct Reference {
    std::atomic<bool> stop{false};
    std::promise<pid_t> thread_id;
    std::thread thread;

    Reference() {
        thread = std::thread([this] {
            thread_id.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
            auto listener = sign_in::LoopbackListener::open();
            if (!listener) die("reference listener: " + listener.error());
            while (!stop.load())
                listener->wait_for_connection(std::chrono::milliseconds(100));
        });
    }
    ~Reference() {
        stop = true;
        thread.join();
    }
};

Usage minus(const Usage& a, const Usage& b) {
    return {a.cpu_seconds - b.cpu_seconds, a.timeslices - b.timeslices, a.voluntary - b.voluntary,
            a.involuntary - b.involuntary};
}

int idle(int seconds) {
    Reference reference;
    const std::string reference_task =
        "/proc/self/task/" + std::to_string(reference.thread_id.get_future().get());
    auto request = start_request();
    const std::string task = "/proc/self/task/" + std::to_string(request->waiting_thread.get_future().get());
    // Let the thread reach its first wait before the window opens.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto thread_before = read_usage(task);
    const auto reference_before = read_usage(reference_task);
    const auto process_before = minus(process_usage(), reference_before);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto thread_after = read_usage(task);
    const auto reference_after = read_usage(reference_task);
    const auto process_after = minus(process_usage(), reference_after);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    const auto cancelled = Clock::now();
    sign_in::cancel_sign_in(*request->pending);
    auto outcome = request->result.get();
    const double cancel_ms = std::chrono::duration<double, std::milli>(Clock::now() - cancelled).count();
    if (outcome || outcome.error() != sign_in::kRequestEnded)
        die("the cancelled wait did not end as expected");

    std::printf("idle_seconds %.3f\n", elapsed);
    print_usage("thread", thread_before, thread_after, elapsed);
    print_usage("process", process_before, process_after, elapsed);
    print_usage("reference_poll_only", reference_before, reference_after, elapsed);
    std::printf("cancel_seen_after_ms %.1f\n", cancel_ms);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) die("usage: bench-sign-in-callback latency|idle [options]");
    const std::string mode = argv[1];
    int callbacks = 1000;
    int max_delay_ms = 110;
    int seconds = 30;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (option == "--callbacks") {
            callbacks = value;
        } else if (option == "--max-delay-ms") {
            max_delay_ms = value;
        } else if (option == "--seconds") {
            seconds = value;
        } else {
            die("unknown option " + option);
        }
    }
    if (mode == "latency") return latency(std::max(callbacks, 1), std::max(max_delay_ms, 0));
    if (mode == "idle") return idle(std::max(seconds, 1));
    die("unknown mode " + mode);
}
