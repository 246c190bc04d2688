// qiractl: administration of the messaging server's user store.
#include "cli/run.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  qira::platform::StartProcess(&argc, &argv);
  qira::platform::EndProcess(qira::RunQiractl(argc, argv));
}
