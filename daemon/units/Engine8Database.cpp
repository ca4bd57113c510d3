/*
 * Wraps the script model as a unit of its own: the file operations forward to the model, and scan
 * classifies the mapped file and turns the verdict into records. No hash or pattern step comes
 * first.
 */
#include "units/Engine8Database.h"

#include "foundation/TextEncoding.h"
#include "foundation/VlPerfMon.h"
#include "scanner/files/MappedFile.h"

Engine8Database::Engine8Database() : model(std::make_unique<ScriptModel>()) {}

Engine8Database::~Engine8Database() { model.reset(); }

void Engine8Database::setPath(const std::string& unitPath) { model->setPath(unitPath + "_mft"); }

bool Engine8Database::exists() { return model->exists(); }

bool Engine8Database::load() { return model->load(); }

void Engine8Database::save() { model->save(); }

DetectionList Engine8Database::scan(int32_t descriptor, const std::wstring& path, int32_t level,
                                    int32_t* settled) const {
  DetectionList list;
  if (settled) *settled = 0;
  VlPerformance::ScopeTimer timer = VlPerformance::VlPerfMon::GetInstance().StartScopeTimer("Scanner.Engine8.Scan");
  const MappedFile file(descriptor, path, 4);
  if (file.answer() != MapAnswer::Mapped) {
    // Only a too-small file is settled; other mapping failures return an empty list with settled
    // at 0.
    if (file.answer() == MapAnswer::TooSmall && settled) *settled = 1;
    return list;
  }
  ModelVerdict verdict;
  std::string exportHeader;
  // The model takes the path as UTF-8, hence the conversion; exportHeader is required by the call
  // and not read afterwards.
  model->classify(verdict, exportHeader, level, file.data(), file.size(), toUtf8(path), nullptr, false, false);
  list.addModelVerdict(verdict, level, true, true);
  return list;
}
