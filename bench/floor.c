/* The durable floor: the file work a run over one host cannot do without, and nothing else.
 *
 * The answers (which records are duplicates, every byte of every block, the hold entries, the
 * history files and the checkpoint as the run leaves them) come from a plan worked out beforehand
 * (plan.hpp); this program only does the I/O the host's formats and twinex's durability need:
 *   - reads PARMS.ZQ, LAST.DUP and the history files once;
 *   - writes the report's header to its draft TWINEX.$$$, kept open;
 *   - reads the index from its last record back in blocks of 64 KiB, asking the disk for up to
 *     a megabyte ahead of the walk as twinex does, and appends each duplicate's block to the
 *     draft in one write, with the time of now in its head;
 *   - the draft synced and renamed over TWINEX.OUT (if a block was written; otherwise the draft
 *     is removed);
 *   - if the run holds, reports or changes the history: TWINEX.JN$ written with the hold entries
 *     and synced, the directory synced (when the report was renamed, so that its name is on the
 *     disk before the journal's), renamed to TWINEX.JNL and the directory synced: the commit
 *     point. Only then each hold: its record read again once and the hold's bytes (status word to
 *     hold marker) written back in one write, the index synced with a data sync; then each
 *     history file through a synced TWINEX.$$H (or deleted) and LAST.DUP through a synced
 *     LAST.$$$ with no directory sync between them, one directory sync after the last,
 *     TWINEX.JNL deleted; otherwise LAST.DUP through a synced LAST.$$$ and the directory synced.
 *
 * Usage: twinex_bench_floor PLAN   (in the host's directory)
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum {
  kRecordBytes = 272,
  kBlockBytes = 65536,
  kAdviseAheadBytes = 1 << 20,
  kTimeWidth = 22,
  kHoldFrom = 3, /* the status word */
  kHoldTo = 142  /* the hold marker */
};

static void die(const char* what) {
  fprintf(stderr, "twinex_bench_floor: %s: %s\n", what, strerror(errno));
  exit(1);
}

static void bad_plan(const char* what) {
  fprintf(stderr, "twinex_bench_floor: bad plan: %s\n", what);
  exit(1);
}

/* ---- files ---------------------------------------------------------------------------- */

static char* read_whole(const char* name, size_t* size) {
  const int fd = open(name, O_RDONLY);
  if (fd < 0) die(name);
  struct stat info;
  if (fstat(fd, &info) != 0) die(name);
  char* bytes = malloc((size_t)info.st_size + 1);
  if (bytes == NULL) die("malloc");
  size_t done = 0;
  while (done < (size_t)info.st_size) {
    const ssize_t got = read(fd, bytes + done, (size_t)info.st_size - done);
    if (got < 0) die(name);
    if (got == 0) break;
    done += (size_t)got;
  }
  close(fd);
  bytes[done] = '\0';
  *size = done;
  return bytes;
}

static void read_if_there(const char* name) {
  if (access(name, F_OK) != 0) return;
  size_t size;
  free(read_whole(name, &size));
}

static void pwrite_all(int fd, const char* bytes, size_t n, off_t at, const char* name) {
  while (n > 0) {
    const ssize_t done = pwrite(fd, bytes, n, at);
    if (done <= 0) die(name);
    bytes += done;
    n -= (size_t)done;
    at += done;
  }
}

static void sync_directory(void) {
  const int fd = open(".", O_RDONLY | O_DIRECTORY);
  if (fd < 0 || fsync(fd) != 0) die(".");
  close(fd);
}

/* Writes the bytes to a new draft, syncs it and renames it over the target. The rename is made
 * durable by the directory sync that comes after it. */
static void replace_through_draft(const char* draft, const char* target, const char* bytes,
                                  size_t n) {
  const int fd = open(draft, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (fd < 0) die(draft);
  pwrite_all(fd, bytes, n, 0, draft);
  if (fsync(fd) != 0) die(draft);
  close(fd);
  if (rename(draft, target) != 0) die(draft);
}

static void remove_if_there(const char* name) {
  if (unlink(name) != 0 && errno != ENOENT) die(name);
}

/* ---- the plan ------------------------------------------------------------------------- */

struct Bytes {
  char* at;
  size_t n;
};

struct Block {
  long record;
  int hold;
  unsigned char status_a, status_b, marker;
  size_t time_at;
  struct Bytes bytes;
};

struct Plan {
  char index[256];
  long walk_first, walk_last;
  struct Bytes header;
  struct Block* blocks;
  size_t block_count;
  int has_journal;
  struct Bytes journal;
  struct Bytes checkpoint;
  int empty_report;
  char *cursor, *end;
};

/* The next header line, made a C string; the cursor moves past it. */
static char* next_line(struct Plan* p) {
  char* line = p->cursor;
  char* lf = memchr(line, '\n', (size_t)(p->end - line));
  if (lf == NULL) bad_plan("a line without its end");
  *lf = '\0';
  p->cursor = lf + 1;
  return line;
}

static struct Bytes take(struct Plan* p, size_t n) {
  if ((size_t)(p->end - p->cursor) < n) bad_plan("an item longer than the plan");
  struct Bytes b = {p->cursor, n};
  p->cursor += n;
  return b;
}

/* Reads the plan up to its first history file item; the rest is taken as it is carried out. */
static void read_plan(struct Plan* p, const char* file) {
  size_t size;
  p->cursor = read_whole(file, &size);
  p->end = p->cursor + size;
  if (strcmp(next_line(p), "TWINEX FLOOR PLAN") != 0) bad_plan("no plan");
  if (sscanf(next_line(p), "index %255s", p->index) != 1) bad_plan("index");
  if (sscanf(next_line(p), "walk %ld %ld", &p->walk_first, &p->walk_last) != 2) bad_plan("walk");
  size_t n;
  if (sscanf(next_line(p), "header %zu", &n) != 1) bad_plan("header");
  p->header = take(p, n);
  size_t capacity = 0;
  while (strncmp(p->cursor, "block ", 6) == 0) {
    /* The plan's longest part, read with strtoul rather than sscanf, which costs more. */
    unsigned long v[7];
    char* at = next_line(p) + 6;
    for (int i = 0; i < 7; ++i) {
      char* end;
      v[i] = strtoul(at, &end, 10);
      if (end == at) bad_plan("block");
      at = end;
    }
    struct Block b = {
        (long)v[0], (int)v[1], (unsigned char)v[2], (unsigned char)v[3], (unsigned char)v[4],
        v[5],       {NULL, 0}};
    n = v[6];
    b.bytes = take(p, n);
    if (b.time_at + kTimeWidth > n) bad_plan("block time");
    if (p->block_count == capacity) {
      capacity = capacity ? 2 * capacity : 256;
      p->blocks = realloc(p->blocks, capacity * sizeof *p->blocks);
      if (p->blocks == NULL) die("realloc");
    }
    p->blocks[p->block_count++] = b;
  }
}

/* ---- the run -------------------------------------------------------------------------- */

/* mm-dd-yyyy at hh:mm:ss of now, worked out again only when the second changes. */
static const char* time_of_now(void) {
  static time_t shown = (time_t)-1;
  static char text[64];
  const time_t now = time(NULL);
  if (now != shown) {
    struct tm t;
    localtime_r(&now, &t);
    snprintf(text, sizeof text, "%02d-%02d-%04d at %02d:%02d:%02d", t.tm_mon + 1, t.tm_mday,
             t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    shown = now;
  }
  return text;
}

struct Scan {
  int index, report;
  off_t report_end;
  off_t advised_from; /* where the advice to the disk reaches down to; -1: none yet */
  int written;
};

/* The walk's block already holds the record: whether it is to be held is in the plan. */
static void report(struct Scan* s, struct Block* b) {
  memcpy(b->bytes.at + b->time_at, time_of_now(), kTimeWidth);
  pwrite_all(s->report, b->bytes.at, b->bytes.n, s->report_end, "TWINEX.$$$");
  s->report_end += (off_t)b->bytes.n;
  s->written = 1;
}

/* The advice twinex gives the disk for a walk towards record 1: up to a megabyte before the
 * block in hand, asked for half of it at a time. */
static void advise_ahead(struct Scan* s, off_t block_at) {
  if (s->advised_from < 0 || s->advised_from > block_at) s->advised_from = block_at;
  if (s->advised_from == 0 || s->advised_from < block_at - kAdviseAheadBytes / 2) return;
  const off_t from = block_at > kAdviseAheadBytes ? block_at - kAdviseAheadBytes : 0;
  posix_fadvise(s->index, from, s->advised_from - from, POSIX_FADV_WILLNEED);
  s->advised_from = from;
}

/* The index from walk_first back to walk_last, a block of records ending with the one in hand
 * at a time, the disk asked for what lies before it while this one is worked on. */
static void scan(const struct Plan* p, struct Scan* s) {
  const long per_block = kBlockBytes / kRecordBytes;
  static char block[kBlockBytes];
  size_t next = 0;
  for (long r = p->walk_first; r >= p->walk_last && r >= 1;) {
    const long start = r - per_block + 1 > 1 ? r - per_block + 1 : 1;
    const off_t at = (off_t)(start - 1) * kRecordBytes;
    const size_t n = (size_t)(r - start + 1) * kRecordBytes;
    if (pread(s->index, block, n, at) != (ssize_t)n) die("index");
    advise_ahead(s, at);
    while (next < p->block_count && p->blocks[next].record >= start) {
      report(s, &p->blocks[next]);
      ++next;
    }
    r = start - 1;
  }
  if (next != p->block_count) bad_plan("a block outside the walk");
}

/* Each hold after the commit point: the record read again once (the host may have changed it
 * since the walk) and the hold's bytes written back in one write; the index synced before the
 * replacements that follow. */
static void write_holds(const struct Plan* p, int index) {
  int held = 0;
  for (size_t i = 0; i < p->block_count; ++i) {
    const struct Block* b = &p->blocks[i];
    if (b->hold != 2) continue;
    unsigned char record[kRecordBytes];
    const off_t at = (off_t)(b->record - 1) * kRecordBytes;
    if (pread(index, record, sizeof record, at) != kRecordBytes) die("index");
    record[3] = b->status_a;
    record[4] = b->status_b;
    record[142] = b->marker;
    pwrite_all(index, (const char*)record + kHoldFrom, kHoldTo + 1 - kHoldFrom, at + kHoldFrom,
               "index");
    held = 1;
  }
  if (held && fdatasync(index) != 0) die("index");
}

static void commit(struct Plan* p, int index, int reported) {
  size_t n;
  char* line = next_line(p);
  p->has_journal = sscanf(line, "journal %zu", &n) == 1;
  if (p->has_journal) {
    /* The commit point: once its rename is on the disk the run's holds, history and checkpoint
     * are kept, by the work below or by the next run finishing it from the journal. The report's
     * rename, made just before, is made durable first. */
    p->journal = take(p, n);
    const int fd = open("TWINEX.JN$", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (fd < 0) die("TWINEX.JN$");
    pwrite_all(fd, p->journal.at, p->journal.n, 0, "TWINEX.JN$");
    if (fsync(fd) != 0) die("TWINEX.JN$");
    close(fd);
    if (reported) sync_directory();
    if (rename("TWINEX.JN$", "TWINEX.JNL") != 0) die("TWINEX.JN$");
    sync_directory();
    write_holds(p, index);
    line = next_line(p);
  }
  /* Each replacement can be done again from the journal, so the directory is synced once,
   * after the last of them, before the journal goes. */
  char name[64];
  for (;; line = next_line(p)) {
    if (sscanf(line, "file %63s %zu", name, &n) == 2) {
      const struct Bytes bytes = take(p, n);
      replace_through_draft("TWINEX.$$H", name, bytes.at, bytes.n);
    } else if (sscanf(line, "gone %63s", name) == 1) {
      remove_if_there(name);
    } else {
      break;
    }
  }
  if (sscanf(line, "checkpoint %zu", &n) != 1) bad_plan("checkpoint");
  p->checkpoint = take(p, n);
  replace_through_draft("LAST.$$$", "LAST.DUP", p->checkpoint.at, p->checkpoint.n);
  sync_directory();
  /* A journal that comes back after a power loss is finished again: the same files. */
  if (p->has_journal) remove_if_there("TWINEX.JNL");
  if (sscanf(next_line(p), "empty %d", &p->empty_report) != 1) bad_plan("empty");
  if (p->empty_report != (p->block_count == 0)) bad_plan("an empty report with blocks");
  if (strcmp(next_line(p), "end") != 0) bad_plan("end");
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: twinex_bench_floor PLAN\n");
    return 64;
  }
  static struct Plan plan;
  read_plan(&plan, argv[1]);

  read_if_there("PARMS.ZQ");
  read_if_there("LAST.DUP");
  char name[16];
  for (int i = 5; i >= 1; --i) {
    snprintf(name, sizeof name, "TWINEX.D%d", i);
    read_if_there(name);
  }
  struct Scan s = {-1, -1, (off_t)plan.header.n, -1, 0};
  s.report = open("TWINEX.$$$", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (s.report < 0) die("TWINEX.$$$");
  pwrite_all(s.report, plan.header.at, plan.header.n, 0, "TWINEX.$$$");
  s.index = open(plan.index, O_RDWR);
  if (s.index < 0) die(plan.index);
  scan(&plan, &s);

  /* The report is on the disk before the commit moves the checkpoint past it; its rename is made
   * durable by a directory sync before the journal's. */
  if (s.written) {
    if (fsync(s.report) != 0) die("TWINEX.$$$");
    if (rename("TWINEX.$$$", "TWINEX.OUT") != 0) die("TWINEX.$$$");
  } else if (unlink("TWINEX.$$$") != 0) {
    die("TWINEX.$$$");
  }
  close(s.report);

  commit(&plan, s.index, s.written);
  close(s.index);
  return 0;
}
