// Writing into a folder that others may write in too, without ever being led out of it.
//
// The folder is opened once and held by a descriptor; from then on no name of it is looked
// up again. Its sub-folders are opened part by part relative to it without following links,
// and every file is made in a private folder beside its name (this process's own, closed to
// every other user, under a name nobody can guess), then moved to its name by name: a new
// name is taken only when nothing stands there, an existing regular file is replaced (a file
// with a second name, which may lie outside, only at this name), and a name where a link, a
// folder or anything else stands is left alone. So a link planted or a folder swapped at any
// moment leads no write outside the held folder.
//
// A held folder's files are named for the code that writes them by name (savers of every
// file type) through the process's own descriptor table: "/proc/self/fd/<n>/<name>".
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zv {

// The path that reaches relative in the folder held by the descriptor folder, whatever the
// folder's own name leads to by now.
std::string pathInHeldFolder(int folder, const std::string& relative);

// Whether path was made by pathInHeldFolder: its descriptor and the name beneath it (not
// empty).
bool splitHeldFolderPath(const std::string& path, int& folder, std::string& relative);

// Messages name a held folder's files through the descriptors ("/proc/self/fd/20/full.h5"),
// which tell a person nothing. The folder a person knows: the path the system gives for the
// descriptor (where the folder is now), and for the private folder of a save under way the
// folder of the name being saved (saveInHeldFolder), never the private one. False for a
// descriptor that holds no folder. Any thread.
bool heldFolderName(int folder, std::string& shown);
// text with each "/proc/self/fd/<n>/" of a held folder written as "<its name>/"; other text
// as it is.
std::string shownPaths(const std::string& text);

// The names in the folder held by the descriptor (without "." and ".."), sorted.
std::vector<std::string> namesInFolder(int folder);

// Opens the folder beneath base (a descriptor of a folder) part by part without following a
// symbolic link at any part, making the missing ones when create is set. A new descriptor,
// or -1 with the reason in error (the part that failed and the system's text).
int openFolderBeneath(int base, const std::string& relative, bool create, std::string& error);

// A folder of this process's own user, closed to every other user, made in parent under a
// new name: prefix and random characters, tried again under another name while the name is
// taken. The descriptor holds a lock on the folder (flock) for as long as it is open, which
// tells every other process that the folder is in use. Its descriptor (name set to its name),
// or -1 with the reason in error.
int makePrivateFolder(int parent, const std::string& prefix, std::string& name, std::string& error);

// Removes the empty private folders in parent that makePrivateFolder made with prefix and
// that no process holds any more (left by one killed in the middle of a write, say): only
// folders of this user that this process can lock; a link is never followed. Folders that
// older versions named with their process number hold no lock, so nothing tells whether one
// is still in use: they stay. The names removed.
std::vector<std::string> removeStalePrivateFolders(int parent, const std::string& prefix);

// Moves every file of the private folder into target by name, never through a link: a new
// name is taken only when nothing stands there, an existing regular file is replaced (one
// with more names only at this name, never written over), and a name where anything else
// stands (a link, a folder) is left alone, its file kept in the
// private folder and named in refused. The private folder (privateName in target, as
// makePrivateFolder made it) is removed when it ends up empty. False when a file could not
// be moved.
bool moveOutOfPrivateFolder(int privateFolder, int target, const std::string& privateName,
                            std::vector<std::string>& refused);

// The prefix of the private folders that saveInHeldFolder makes.
extern const char* const kSavePrivatePrefix;

// Saves the file relative (sub-folders separated by '/') in the held folder: its folder is
// opened beneath folder (made where missing) without following links, save is called with
// the path of the name in a private folder there, and what it made is moved to its names
// (moveOutOfPrivateFolder). The files already there that the save may append to (the name,
// its companions "<name>.<...>" and its sub-frames' files "<stem>_<...><extension>") are
// taken into the private folder first, so that an append continues them. save's result; when a folder could not be opened,
// the path through the descriptors does not lead to the private folder (no process file
// system at /proc), or a file could not be moved, an error (save's, or -1) with the reason in
// error.
// continues false: the save writes its files anew (single-frame files): the files of the
// name are then replaced as they are moved out, and not searched for first (a search reads
// the whole folder, whose size grows with a series of files).
int saveInHeldFolder(int folder, const std::string& relative, const std::function<int(const std::string&)>& save,
                     std::string& error, bool continues = true);

// The private folder of a save is kept, empty and locked, for the next save into the same
// folder (a folder made and removed for every save of a series would cost the file system
// several times what the frames' own files do): this removes those made through the held
// folder, once its holder is done with it (before it closes the descriptor). What is not
// released goes when the process ends.
void releaseHeldFolder(int folder);

} // namespace zv
