#pragma once
// Diagnostic dumps and the running log, written in the working directory.
// Each writer announces itself on standard output, returns 0, or 1 when the
// file cannot be opened (callers ignore it: a dump never stops a command).

#include <string>

enum DumpMode { dump_replace = 0, dump_append = 1 };

int dump_doubles(const char* path, const double* data, int ndims, const int* dims);
int dump_matrix_text(const char* path, const double* data, int ndims, const int* dims, int mode);
int dump_line_text(const char* path, const char* text, int mode);

// The log appender: one dump_line_text append to "log.txt".
inline int append_log(const std::string& text) { return dump_line_text("log.txt", text.c_str(), dump_append); }
