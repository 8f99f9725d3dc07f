// The page side of a file drop: the body of an async function that runs in
// a script world of the client's own in the page's main frame, so page code
// can neither reach nor replace what it uses, and the page's content security
// policy (written for its own requests) does not stop it reading the drop
// scheme. Its one argument, `input`, is a JSON text with a "phase":
//
//   over  {drag, x, y, types: [type]}  dragenter/dragleave as the pointer
//         moves between elements, dragover at the point; true when the
//         element takes the drop (dragover cancelled, or an enabled file
//         input). While the pointer moves, the files are empty stand-ins
//         without names that only carry their types, as browsers show neither
//         names nor contents before the drop.
//   leave {x, y}  dragleave at the element last entered
//   drop  {origin, base, piece, x, y, files: [{index, name, type, size, modified}]}
//         reads each file from base + index + "/" + n, n counting its pieces
//         of `piece` bytes, and, on a page still of `origin`, fires
//         dragenter/dragover and then drop at the point with the files; an
//         enabled <input type=file> there that the page did not cancel the
//         drop on gets them (only the first without `multiple`) with input and
//         change events. Answers a JSON text {taken, missing}: whether the
//         page took the drop, and the indices of the files it could not read.
//
// x and y are CSS pixels of the viewport.
#pragma once

#include <string_view>

namespace tavik::shell {

extern const std::string_view drop_script;

}  // namespace tavik::shell
