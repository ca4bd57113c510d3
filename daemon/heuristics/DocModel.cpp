/*
 * Builds the opcode tables with the model and releases them with it; classifying gives
 * classifyModel a callback that turns the document's streams into a feature row, using the tables
 * of the sub-model being run.
 */
#include "heuristics/DocModel.h"

#include "heuristics/DocFeatureExtractor.h"

namespace {
constexpr int kDocType = 2;
}

DocModel::DocModel()
    : ModelParts(TreeVariant::Doc, ClassVariant::Doc, kDocType, DocFeatureExtractor::kFeatureCount,
                 {"_dt1", "_dt2", "_dt3", "_ds", "_dc"}) {
  for (VbaOpcodeTables& tables : tables_) tables.build();
}

DocModel::~DocModel() {
  for (VbaOpcodeTables& tables : tables_) tables.release();
}

void DocModel::classify(ModelVerdict& verdict, std::int32_t preferred, std::vector<std::int64_t>* exportRow,
                        const std::vector<VbaStream>& streams, bool exportFeatures, bool exportOnly) {
  ClassifyShape shape;
  shape.emptyRowEnds = true;
  classifyModel(*this, shape, verdict, preferred, exportRow, exportFeatures, exportOnly, [&](TreeCascade& model) {
    // The slot follows the order t1, t2, t3, s: comparing addresses gives 3 for s and 0 for t1.
    const std::size_t slot = &model == &s ? 3 : &model == &t3 ? 2 : &model == &t2 ? 1 : 0;
    DocFeatureExtractor::Row row;
    DocFeatureExtractor::extract(tables_[slot], streams, row);
    return row;
  });
}
