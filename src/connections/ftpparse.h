// The FTP listing-line parser: turns one line of a LIST reply (whose format
// the FTP standard leaves to the server) into the entry's name, kind, size
// and modification time. It knows EPLF ("+" lines), the UNIX long listing
// and its look-alikes, VMS and MultiNet, and MS-DOS / IIS lines.
//
// It allocates nothing and copies nothing: the record's name and id point
// into the caller's line, which must outlive the record. It never reads past
// the length it is given (the line need not be terminated). It keeps no
// mutable state between calls, so any number of threads may call it at once.
#pragma once

#include <ctime>

struct ftpparse {
    const char* name = nullptr; // first byte of the name inside the parsed line
    int namelen = 0;
    int flagtrycwd = 0;  // 1: the entry may be a directory
    int flagtryretr = 0; // 1: the entry may be a file (a link sets both)
    int sizetype = 0;    // FTPPARSE_SIZE_*
    long size = 0;       // bytes
    int mtimetype = 0;   // FTPPARSE_MTIME_*
    time_t mtime = 0;    // seconds since 1970-01-01 00:00 UTC
    int idtype = 0;      // FTPPARSE_ID_*
    const char* id = nullptr;
    int idlen = 0;
};

enum {
    FTPPARSE_SIZE_UNKNOWN = 0,
    FTPPARSE_SIZE_BINARY = 1,
};
enum {
    FTPPARSE_MTIME_UNKNOWN = 0,
    FTPPARSE_MTIME_LOCAL = 1,        // exact seconds given by the server
    FTPPARSE_MTIME_REMOTEMINUTE = 2, // date and time to the minute, server's zone read as UTC
    FTPPARSE_MTIME_REMOTEDAY = 3,    // date only
};
enum {
    FTPPARSE_ID_UNKNOWN = 0,
    FTPPARSE_ID_FULL = 1,
};

// 1 when the first `length` bytes of `line` form a recognised listing line
// (the record then describes it), 0 otherwise (the record is then
// meaningless). Lines whose numbers do not fit are not recognised.
int ftpparse1(ftpparse* record, const char* line, int length);

namespace ftpparse_detail {

// Seconds from 1970-01-01 00:00 UTC to 00:00 UTC of the date (proleptic
// Gregorian calendar; month 0 = January).
long long totai(long long year, long long month, long long mday);
// The time of a date given without a year: the first year from last year on
// in which the date lies less than 350 days before `now` or after it; 0 when
// none of the next hundred years qualifies.
long long guesstai(long long month, long long mday, long long now);
// 1 when the first three bytes of text equal the lower-case `name` in any
// mix of case per letter.
int check(const char* text, const char* name);
// 0..11 for a three-letter month abbreviation in any case, -1 otherwise.
int getmonth(const char* text, int length);
// The decimal value of exactly `length` digits; false for an empty text, a
// byte that is not a digit, or a value that does not fit a long.
bool getlong(const char* text, int length, long* value);

} // namespace ftpparse_detail
