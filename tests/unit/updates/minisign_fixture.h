// Throw-away minisign keys and signatures, made at test time with the
// minisign tool in a private temporary folder (never the project's key).
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "scratch_folder.h"

class MinisignFixture {
public:
    // Makes the key pair `name` (files name.pub and name.key, no password).
    void make_key(const std::string& name) {
        run({"minisign", "-G", "-W", "-p", path(name + ".pub"), "-s", path(name + ".key")});
    }
    // base64 of the whole public key file, as the build compiles it in.
    std::string public_key(const std::string& name) const { return base64(read(path(name + ".pub"))); }

    // Signs `contents` with key `name`: "ED" (pre-hashed) unless `legacy`,
    // which gives "Ed". Returns the signature file's bytes.
    std::string sign(const std::string& name, const std::string& contents, const std::string& trusted_comment,
                     bool legacy = false) {
        const std::string file = path("release-" + std::to_string(++count_));
        write(file, contents);
        std::vector<std::string> argv = {"minisign", "-S",          "-s", path(name + ".key"), "-m", file,
                                         "-x",       file + ".sig", "-t", trusted_comment};
        if (legacy) argv.push_back("-l");
        run(argv);
        return read(file + ".sig");
    }

    static std::string base64(const std::string& bytes) {
        gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
        std::string out(text);
        g_free(text);
        return out;
    }
    static std::string unbase64(const std::string& text) {
        gsize length = 0;
        guchar* bytes = g_base64_decode(text.c_str(), &length);
        std::string out(reinterpret_cast<const char*>(bytes), length);
        g_free(bytes);
        return out;
    }

    std::string path(const std::string& name) const { return (scratch_.path() / name).string(); }
    static std::string read(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void write(const std::string& file, const std::string& contents) {
        std::ofstream(file, std::ios::binary) << contents;
    }

private:
    static void run(const std::vector<std::string>& args) {
        std::vector<char*> argv;
        for (const auto& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        gint status = 0;
        GError* error = nullptr;
        gchar* err = nullptr;
        if (!g_spawn_sync(nullptr, argv.data(), nullptr,
                          static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr,
                          nullptr, nullptr, &err, &status, &error)) {
            ADD_FAILURE() << "cannot run minisign (scripts/install-deps installs it): " << error->message;
            g_error_free(error);
        } else if (!g_spawn_check_wait_status(status, nullptr)) {
            ADD_FAILURE() << "minisign failed: " << (err != nullptr ? err : "");
        }
        g_free(err);
    }

    ScratchFolder scratch_{"/tmp"};
    int count_ = 0;
};
