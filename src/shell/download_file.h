// The files of a download: the transfer is written inside a hidden folder of
// our own in the download folder and moved into place when it is complete,
// under a free name, never replacing a file and never deleting one we did not
// create.
#pragma once

#include <expected>
#include <string>

namespace tavik::shell {

// Where a running transfer is written: `path` inside the folder `dir`, which
// we created (exclusively) for this one transfer.
struct PartialDownload {
    std::string dir;
    std::string path;
};

// Creates the partial folder in `folder` for a file named `name` (already
// sanitised). Error: the operating system's text.
std::expected<PartialDownload, std::string> make_partial_download(const std::string& folder,
                                                                  const std::string& name);

// Moves the complete transfer to `folder` under the first free name among
// `name`, "name (1)", ... and removes the partial folder. Returns the final
// path. A name taken meanwhile by someone else is skipped, not replaced.
std::expected<std::string, std::string> place_download(const PartialDownload& partial,
                                                       const std::string& folder, const std::string& name);

// Removes what a failed or cancelled transfer left: the files in our partial
// folder and the folder itself. Nothing outside it is touched.
void discard_partial_download(const PartialDownload& partial);

}  // namespace tavik::shell
