// Checkpoints of the registry's hives, for the service host's clean stop.
#pragma once

// Moves every open hive's write-ahead log into its database file and empties the log, so that
// a copy of the database file alone holds all the data. A hive another process still reads
// keeps the part that reader needs. (RegFlushKey copies the log of one hive without emptying
// it; a log that grows past its bound is copied as it grows.)
void PalRegCheckpointAll();
