// The run's whole state: one record, made by the run and handed to each step.
#pragma once

#include <cstdint>

#include "files/budget.h"
#include "files/destination_file.h"
#include "files/file_limits.h"
#include "files/files.h"
#include "files/script_file.h"
#include "files/source_file.h"
#include "remap/messages.h"
#include "remap/options.h"
#include "script/script.h"

struct RunState {
  // The three files and how much memory they may use; the map script with the walk of
  // its lines.
  ScriptWalk walk;               // the map script, read as text, and where its walk stands
  SourceFile *source;            // the source file, read by offset
  DestinationFile *destination;  // the destination file, written by offset
  BudgetFacts budget_facts;      // what the memory budget is decided from, once the source
                                 // is named (decide_budget)
  Budget budget;                 // the memory budget, decided from them
  FileLimits limits;             // from the run's memory budget, once the source is named
  bool read_ahead;               // the script is read ahead on a thread of its own, whose
                                 // cost the budget gave
  bool read_failed_before;       // a source read failed before the destination went out
  int64_t first_past_end;        // the first source block that reads past the source's
                                 // end, once it opened; INT64_MAX without a size to tell

  // What the command tail asks for, and where the destination goes: the file its links
  // lead to, replaced whole or written in place, and where the old one is kept.
  RunOptions options;
  DestinationPlace place;
  char backup_name[PLACE_PATH_SIZE + 8];  // where the old file is kept: the target with "~"
                                          // after it, or "~2" and on (choose_kept_name)

  // The texts of the run, each in a fixed buffer.
  char command_tail[TEXT_BUFFER_SIZE];      // less its leading white space; the options' values
                                            // point into it
  char script_path[TEXT_BUFFER_SIZE];       // what the tail names after its options
  char source_name[TEXT_BUFFER_SIZE];       // header line 1
  char destination_name[TEXT_BUFFER_SIZE];  // header line 2
  char derived_name[TEXT_BUFFER_SIZE];      // --derive: line 3 of a pair script, the name
                                            // the derived script's line 2 carries; or empty

  // What the run has done, which its status line shows.
  int64_t lines_applied;  // mapping lines applied so far

  // What the messages after the first line and the warnings need, and the status line
  // they clear away first.
  MessageState messages;
  StatusLine status;
};
