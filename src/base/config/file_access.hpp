// Who may read what the program creates: the choice the atomic writer and the folder maker
// take, owner-only unless the caller says the file belongs where the user chose to put it.
// `mkdir` and `open` take the umask (0000 is legal), so owner-only is set by the maker
// itself, never left to the umask.
#pragma once

namespace larkspan::config {

enum class FileAccess {
  /// 0600 for a file, 0700 for a folder, whatever the umask or an earlier file's mode: every
  /// file and folder the program keeps for itself or for Codex.
  OwnerOnly,
  /// A file the user saves at a place the user chose (an image, a voice sample): a new file
  /// gets 0666 less the umask and a new folder 0777 less the umask, as any program the user
  /// runs would make them; an existing file keeps its permissions.
  UserChosen,
};

}  // namespace larkspan::config
