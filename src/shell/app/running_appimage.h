// Which AppImage file this process runs from. The runtime of an AppImage
// exports APPIMAGE (its file) and APPDIR (the folder it mounted or extracted)
// to everything it starts, and their children inherit both: a client started
// some other way, from within another AppImage's session, sees that other
// AppImage's values. Only a client that is the one in $APPDIR counts, and only
// when $APPIMAGE names the very file its runtime (its parent: AppRun becomes
// the client) runs.
//
// Also what the restart starts: an update installed in place of that file, or
// the file again.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "shell/app/appimage_file.h"
#include "shell/base/unique_fd.h"

namespace tavik::shell {

struct AppImageStart {
    std::string appimage;    // $APPIMAGE, empty when unset
    std::string appdir;      // $APPDIR, empty when unset
    std::string executable;  // this process's executable
    std::string runtime;     // the file the runtime runs, as /proc/<parent>/exe gives it
};

struct RunningAppImage {
    std::string path;       // $APPIMAGE's real path (symbolic links resolved)
    FileIdentity identity;  // the file the runtime runs, whatever names it has by now
};

// The AppImage, when both variables are absolute paths, the executable
// resolves to exactly $APPDIR/usr/bin/tavik-desktop (APPDIR resolved, and not
// the root folder), $APPIMAGE resolves to a regular file that is an x86-64
// type-2 AppImage, and that file is the runtime's. Otherwise why not.
std::expected<RunningAppImage, std::string> running_appimage(const AppImageStart& start);

// The same for this process: the environment, /proc/self/exe and the parent's
// /proc/PID/exe (a parent that ends meanwhile is no runtime of its own).
std::expected<RunningAppImage, std::string> running_appimage();

// An update installed in place of the running AppImage, which the restart
// starts; the old file stays under a hidden name until a client of the new
// one has started, to go back to if the kernel refuses the new one.
struct InstalledAppImage {
    std::string path;       // the AppImage's path: the new program's argv[0]
    UniqueFd folder;        // the AppImage's folder
    std::string name;       // the AppImage's name there, now the new file's
    UniqueFd file;          // the new file (O_PATH)
    FileIdentity identity;  // the new file's
    std::string backup;     // the old file's hidden name in the folder, empty when none could be kept
    UniqueFd previous;      // the old file (O_PATH)
};

// Keeps `installed` for the next restart; any thread.
void restart_into(InstalledAppImage installed);
// What restart_into kept, once.
std::optional<InstalledAppImage> take_installed_appimage();

// Starts the installed file with `argv`. Should the kernel refuse it, puts the
// old file back under the AppImage's name (when it was kept and the name
// still holds the new file) and starts the old file. Returns only when neither
// started.
void exec_installed(InstalledAppImage& installed, char* const argv[]);

// Starts this process's AppImage again (through its path only while that
// still names the runtime's file), or else its own executable. Returns only
// when that fails.
void exec_again();

}  // namespace tavik::shell
