// Which AppImage file this process runs from. The runtime of an AppImage
// exports APPIMAGE (its file) and APPDIR (the folder it mounted or extracted)
// to everything it starts, and their children inherit both: a client started
// some other way, from within another AppImage's session, sees that other
// AppImage's values. Only a client that is the one in $APPDIR counts.
#pragma once

#include <expected>
#include <string>

namespace tavik::shell {

struct AppImageStart {
    std::string appimage;    // $APPIMAGE, empty when unset
    std::string appdir;      // $APPDIR, empty when unset
    std::string executable;  // this process's executable
};

// The real path (symbolic links resolved) of the AppImage, when both variables
// are absolute paths, the executable resolves to exactly
// $APPDIR/usr/bin/tavik-desktop (APPDIR resolved, and not the root folder),
// and $APPIMAGE resolves to a regular file that is an x86-64 type-2 AppImage.
// Otherwise why not.
std::expected<std::string, std::string> running_appimage(const AppImageStart& start);

// The same for this process: the environment and /proc/self/exe.
std::expected<std::string, std::string> running_appimage();

}  // namespace tavik::shell
