#pragma once

struct ScanStageTable;

// Fills the scanner's stage table: each file stage with the place of the unit it runs, from the
// list of units (EngineUnits.h), and the buffer, path and content-parser entries. Called once at
// start-up, before the table is handed to the scanner.
void registerEngineStages(ScanStageTable& table);
