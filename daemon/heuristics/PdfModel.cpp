/*
 * Connects the PDF feature row to the shared classify steps, fixing the sub-model suffixes and the
 * options in which PDF scoring differs.
 */
#include "heuristics/PdfModel.h"

#include "heuristics/PdfFeatureExtractor.h"

namespace {
constexpr int kPdfType = 4;
}

PdfModel::PdfModel()
    : ModelParts(TreeVariant::Pdf, ClassVariant::Pdf, kPdfType, PdfFeatureExtractor::kBaseFeatureCount,
                 {"_ft1", "_ft2", "_ft3", "_fs", "_fc"}) {}

void PdfModel::classify(ModelVerdict& verdict, std::string& exportHeader, std::int32_t preferred,
                        std::uint64_t fileSize, std::vector<std::int64_t>* exportRow, const PdfDocument& document,
                        bool exportSwitch, bool exportOnly) {
  ClassifyShape shape;
  // Each cascade brings its own extra names, so a row built for one does not fit another and is
  // extracted again on a switch.
  shape.rowPerSubModel = true;
  shape.secondNameFromS = true;
  // Sizes from 2 GiB up wrap: 3221225472 bytes become -1073741824.
  const auto size = static_cast<std::int32_t>(static_cast<std::uint32_t>(fileSize));
  classifyModel(*this, shape, verdict, preferred, exportRow, exportSwitch, exportOnly, [&](TreeCascade& model) {
    // The names stay until the model is destroyed, even when the cascade is taken out of service.
    return PdfFeatureExtractor::extract(document, size, exportHeader, model.names.data(),
                                        static_cast<std::int32_t>(model.names.size()));
  });
}
