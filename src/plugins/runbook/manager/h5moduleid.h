// The one item the measurement manager reads from a project file: the identifier of the module
// that wrote it. Without Qt, so that the fuzz target can take it alone.
#pragma once

// The root dataset "/ModuleID" of the HDF5 file at path (bytes as given, any encoding): its
// value when it is one positive integer of at most 32 bits; -1 when there is no readable
// HDF5 file there (missing, a folder, not HDF5, damaged), -2 without "/ModuleID", -3 when it
// is 0, negative, larger, not an integer, more than one value or not a dataset. The file is
// opened read-only: nothing on disk is created or changed. Any thread.
long long readH5ModuleID(const char* path);
