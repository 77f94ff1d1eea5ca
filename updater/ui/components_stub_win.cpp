// Components for builds that test the windows alone: every use raises, the way
// an unreachable database or a missing archive would.
#include "components.h"

#include "errors.h"

namespace {

class StubConnection : public TUniConnection {
 public:
  void SetServer(const Text&) override {}
  void SetPassword(TextView) override {}
};

class StubQuery : public TUniQuery {
 public:
  void SetSQL(const Text&) override {}
  void Open() override { throw EDatabaseError(u"not wired"); }
  TField& FieldByName(const Text&) override { throw EDatabaseError(u"not wired"); }
};

class StubZip : public TZipForge {
 public:
  void OpenArchive() override { throw EZipError(u"not wired"); }
  std::vector<Text> MemberNames() override { throw EZipError(u"not wired"); }
  void ExtractFiles(const Text&, uint32_t, const Text&) override { throw EZipError(u"not wired"); }
  void CloseArchive() override {}
  const std::vector<Text>& ExtractedFiles() const override { return none_; }

 private:
  std::vector<Text> none_;
};

}  // namespace

FormComponents CreateComponents() {
  return {std::make_unique<StubConnection>(), std::make_unique<StubQuery>(), std::make_unique<StubZip>()};
}
