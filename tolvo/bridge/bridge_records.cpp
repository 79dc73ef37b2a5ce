/*
 * Declares the fields of the two records through which the bridge reads a front-end request and
 * shapes its login reply. Each field table is a function-local static, built on the first call of
 * `type()` and shared by later calls, and the getters look values up under the same key text as
 * the table declares.
 */
#include "tolvo/bridge/bridge_records.h"

#include <memory>

#include "tolvo/core/model/dataset_records.h"
#include "tolvo/core/model/task_records.h"

namespace tolvo::bridge {

using namespace core;

namespace {

// A field that holds nothing but null.
class NullOnlyImpl : public FieldTypeImpl {
 public:
  // A value other than null is reported through `errors` rather than thrown, and the result is
  // null either way, so the refused value is not passed on.
  Json convert(const Json& value, const std::string& path, ErrorSink& errors) const override {
    if (!value.is_null()) errors.add(path, "value must be None");
    return nullptr;
  }
  bool admits_null() const override { return true; }
};

FieldType null_only() { return FieldType(std::make_shared<NullOnlyImpl>()); }

}  // namespace

const RecordType& RpcRequest::type() {
  // `args` may be left out and then reads as null, so the command loop gives a missing and a null
  // `args` the same answer.
  static const RecordType t = RecordType::define("RpcRequest")
                                  .required("session_token", String{})
                                  .required("request", String{})
                                  .field("args", OrNull{JsonMap{}}, nullptr);
  return t;
}

std::string RpcRequest::session_token() const { return get_string("session_token"); }
std::string RpcRequest::request() const { return get_string("request"); }
const Json& RpcRequest::args() const { return get("args"); }

const RecordType& ClientLoginReply::type() {
  static const RecordType t = RecordType::define("ClientLoginReply")
                                  .field("session_id", String{}, "")
                                  .required("token", String{})
                                  .required("account_id", String{})
                                  .field("account_profile", null_only(), nullptr)
                                  .field("client_profile", null_only(), nullptr)
                                  .field("active_tasks", ListOf{RecordOf<TaskProperties>{}},
                                         Json::array())
                                  .field("datasets", ListOf{RecordOf<Dataset>{}}, Json::array());
  return t;
}

}  // namespace tolvo::bridge
