# Shared by the fake layer's own tests: a machine-state file of the test's own, the layer
# imported into this PowerShell process, and the check of a failure against the table of how
# the real command fails. Dot-sourced in each test file's BeforeAll.
$machineFile = Join-Path ([System.IO.Path]::GetTempPath()) ('fake-machine-' + [Guid]::NewGuid().ToString('N') + '.json')
$env:BRINDLECOVE_FAKE_MACHINE = $machineFile
$fakeLayer = Join-Path (Split-Path -Parent $PSScriptRoot) 'FakeWindows.psm1'
function Reset-Machine([hashtable]$State = @{}) {
    [System.IO.File]::WriteAllText($machineFile, (ConvertTo-Json $State -Depth 16))
}
function Read-Machine { Get-Content -LiteralPath $machineFile -Raw | ConvertFrom-Json -AsHashtable }
Reset-Machine
Import-Module $fakeLayer -Force

function Remove-FakeLayer {
    Remove-Module FakeWindows, ScheduledTasks -ErrorAction SilentlyContinue
    $ExecutionContext.InvokeCommand.PreCommandLookupAction = $null
    Remove-Item -LiteralPath $machineFile, ($machineFile + '.hklm'), ($machineFile + '.lock') -Recurse -Force -ErrorAction SilentlyContinue
}

# Terminating or not, and the first error record, for a call made from a scope at "Stop".
# The message is the first one along the exception's chain, as the script shows it.
# The global preference stays at its default, as in the process that runs the script
# (the runner of these suites sets "Stop" there).
function Get-Outcome([scriptblock]$Call) {
    $global = $global:ErrorActionPreference
    $global:ErrorActionPreference = 'Continue'
    try {
        $records = @(& { $ErrorActionPreference = 'Stop'; & $Call } 2>&1 | Where-Object { $_ -is [System.Management.Automation.ErrorRecord] })
        if ($records.Count -eq 0) { return @{ Kind = 'none'; Message = ''; Id = '' } }
        $record = $records[0]
        $kind = 'non-terminating'
    } catch {
        $record = $_
        $kind = 'terminating'
    } finally {
        $global:ErrorActionPreference = $global
    }
    $message = ''
    for ($e = $record.Exception; $null -ne $e -and $message -eq ''; $e = $e.InnerException) { $message = [string]$e.Message }
    return @{ Kind = $kind; Message = $message; Id = $record.FullyQualifiedErrorId; Exception = $record.Exception }
}

# One row of a part's failure table: the call made as the script makes it fails as expected,
# with the message (after the placeholders are filled in), the error id and the Win32 code.
function Assert-Failure {
    param([scriptblock]$Call, [string]$Expected, $Message, $Id, $Win32, [hashtable]$Placeholders = @{})
    $outcome = Get-Outcome $Call
    $outcome.Kind | Should -Be $Expected
    if ($null -ne $Message) {
        $text = [string]$Message
        foreach ($key in $Placeholders.Keys) { $text = $text.Replace('{' + $key + '}', [string]$Placeholders[$key]) }
        $outcome.Message | Should -BeExactly $text
    } else {
        $outcome.Message | Should -Not -BeNullOrEmpty
    }
    if ($null -ne $Id) { $outcome.Id | Should -BeExactly $Id }
    if ($null -ne $Win32) {
        $codes = @()
        for ($e = $outcome.Exception; $null -ne $e; $e = $e.InnerException) { if ($e -is [System.ComponentModel.Win32Exception]) { $codes += $e.NativeErrorCode } }
        $codes | Should -Be @($Win32)
    }
}
