// The types the destination's parts share with its public face: the plans it can take and
// the record of its first failure.
#pragma once

// The plans a destination can take, one bit each.
enum DestinationPlan : unsigned {
  PLAN_SPARSE_LIST = 1U << 1,    // a list of copies gone out sorted, run by run
  PLAN_TABLE = 1U << 2,          // a table of copies, made in spans
  PLAN_LIST_SPANS = 1U << 3,     // a dense list past the table's reach, made in spans
  PLAN_SOURCE_CHUNKS = 1U << 4,  // spans that read the source in chunks, each once a span
  PLAN_READ_BACK = 1U << 5,      // spans that read back what an earlier round wrote
  PLAN_MID_RUN_ROUND = 1U << 6,  // copies that went out before the end, the list full
  PLAN_SPILL = 1U << 7,          // a dense list spilled to a file beside the destination
};

// What failed of the destination: the kind of its first failure.
enum class DestinationFaultKind {
  none,           // nothing failed
  out_of_memory,  // the memory to gather writes in
  backup,         // the backup of the old file could not be kept
  claim,          // the old file could not be emptied
  place,          // the new file could not be put in its place at the close
  write,          // a write, a length, a read back or the close
};

// What failed, recorded once, by the first failure: later ones follow from it.
struct DestinationFault {
  DestinationFaultKind kind;
  int system_error;  // the system's code for it; 0 when it gave none
};
