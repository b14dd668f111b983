# Sourced by ensure-powershell.sh (the bench's launcher) and by the real script's Wine tests (the
# machine environment of their prefix): .NET settings for PowerShell processes that live seconds.
# - DOTNET_TieredPGO=0, DOTNET_TC_CallCountThreshold=1000: without the runtime's profile-guided
#   instrumentation and with fewer methods compiled a second time, about a third less processor
#   time a process.
# - DOTNET_EnableWriteXorExecute=0: no second mapping of all compiled code, nor the system calls
#   that switch them (under Wine 8, write-xor-execute also kills about three runs in four).
# - DOTNET_MultiCoreJitMinNumCpus=3: no multicore JIT replaying PowerShell's start-up profile on a
#   second thread (methods the ahead-of-time code already has) and writing it again at every exit;
#   it only runs on two processors or more.
# - DOTNET_JITMinOpts=1: every method compiled once without optimisation, the dynamic methods of
#   PowerShell's call sites and compiled script blocks included, which the runtime otherwise
#   compiles fully at their first call: about a fifth less processor time a suite of the bench.
pwsh_runtime_settings=(
  DOTNET_TieredPGO=0
  DOTNET_TC_CallCountThreshold=1000
  DOTNET_EnableWriteXorExecute=0
  DOTNET_MultiCoreJitMinNumCpus=3
  DOTNET_JITMinOpts=1
)
