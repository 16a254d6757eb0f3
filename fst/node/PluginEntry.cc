// The plug-in library: the node library linked whole, so that the entry
// XrdSfsGetFileSystem2 and its version symbol are exported.
