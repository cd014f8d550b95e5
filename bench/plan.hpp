// The floor's plan: what a run over one host writes, worked out beforehand by the benchmark's
// plain implementation, so that the floor program (floor.c) does the run's file work and nothing
// else. Its format, read by floor.c, is a sequence of items, each a header line ended by LF and,
// for the items that carry bytes, exactly LEN bytes after it:
//
//   TWINEX FLOOR PLAN
//   index NAME                       the message index
//   walk FIRST LAST                  records FIRST down to LAST are read (0 0: none)
//   header LEN                       the report's header, written through TWINEX.$$$
//   block RECORD HOLD A B M AT LEN   a report block for RECORD; HOLD 0: no hold, 1: held before
//                                    and left, 2: after the journal is in place read again and
//                                    written back with status bytes A, B and hold marker M; the
//                                    date and time of the block's head stand at AT
//   journal LEN                      TWINEX.JNL's bytes, its hold entries with them (when the run
//                                    holds, reports or changes the history); the blocks of HOLD 2
//                                    are held after it is in place
//   file NAME LEN                    a history file replaced through TWINEX.$$H
//   gone NAME                        a history file deleted
//   checkpoint LEN                   LAST.DUP's bytes, written through LAST.$$$
//   empty 0|1                        1: the report is deleted at the end
//   end
#pragma once

#include <string>
#include <vector>

namespace twinex::bench {

struct Plan {
  struct Block {
    long record = 0;
    int hold = 0;
    unsigned char status_a = 0;
    unsigned char status_b = 0;
    unsigned char marker = 0;
    std::size_t time_at = 0;
    std::string bytes;
  };
  struct File {
    std::string name;
    bool present = false;
    std::string bytes;
  };
  std::string index_name;
  long walk_first = 0;
  long walk_last = 0;
  std::string header;
  std::vector<Block> blocks;
  bool has_journal = false;
  std::string journal;
  std::vector<File> files;
  std::string checkpoint;
  bool empty_report = false;
};

std::string encode_plan(const Plan& plan);

}  // namespace twinex::bench
