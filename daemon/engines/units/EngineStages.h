#pragma once

struct ScanStageTable;

// Fills the scanner's stage table with the stages of the engines built so far: the unknown- and
// any-content file stages and their script-buffer stages, the PE and PE-heuristics stages and the
// PE facts reader. Called once at start-up, before the
// table is handed to the scanner.
void registerEngineStages(ScanStageTable& table);
