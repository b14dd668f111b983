# The bench's ScheduledTasks module: the fake task scheduler under the real module's name, so
# that the script's module-qualified calls (ScheduledTasks\Register-ScheduledTask) reach it.
# FakeWindows.psm1 imports it into the session; it keeps its tasks in the same machine-state
# document as the rest of the fake layer.

Set-StrictMode -Version Latest

$script:StatePath = $env:BRINDLECOVE_FAKE_MACHINE
if ([string]::IsNullOrEmpty($script:StatePath)) {
    throw 'ScheduledTasks (bench): BRINDLECOVE_FAKE_MACHINE does not name a machine-state file.'
}

$fakes = Join-Path (Split-Path -Parent (Split-Path -Parent $PSScriptRoot)) 'fakes'
foreach ($part in 'MachineLock', 'Machine', 'ScheduledTasks') {
    . (Join-Path $fakes ($part + '.ps1'))
}

Export-ModuleMember -Function @(
    'New-ScheduledTaskAction', 'New-ScheduledTaskTrigger', 'New-ScheduledTaskPrincipal',
    'New-ScheduledTaskSettingsSet', 'Register-ScheduledTask', 'Unregister-ScheduledTask', 'Get-ScheduledTask')
