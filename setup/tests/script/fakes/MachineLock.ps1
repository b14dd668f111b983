# One writer at a time for a fake layer's machine-state document. Windows changes its service
# database, registry and task store atomically, so script runs side by side on one test machine
# must not lose each other's changes: every read-modify-write holds an exclusive lock on a file
# beside the document. The lock is the file's own (an open with no sharing), so the system drops
# it when a holder dies. Dot-sourced by FakeWindows.psm1 and the Wine tests' WineShims.psm1, which set StatePath.

$script:MachineLock = $null
$script:MachineLockDepth = 0

function Lock-FakeMachine {
    if ($script:MachineLockDepth -eq 0) {
        $path = $script:StatePath + '.lock'
        # Bounded: a holder that never lets go is a fault of the layer, not a wait of the test.
        $deadline = [DateTime]::UtcNow.AddSeconds(120)
        while ($null -eq $script:MachineLock) {
            try {
                $script:MachineLock = [System.IO.File]::Open($path, [System.IO.FileMode]::OpenOrCreate, [System.IO.FileAccess]::ReadWrite, [System.IO.FileShare]::None)
            } catch [System.IO.IOException] {
                if ([DateTime]::UtcNow -gt $deadline) { throw "FakeMachine: the machine state stayed locked: $path" }
                Microsoft.PowerShell.Utility\Start-Sleep -Milliseconds 5
            }
        }
    }
    $script:MachineLockDepth++
}

function Unlock-FakeMachine {
    $script:MachineLockDepth--
    if ($script:MachineLockDepth -eq 0) {
        $script:MachineLock.Dispose()
        $script:MachineLock = $null
    }
}

# Readers take no lock: the document is replaced whole, never rewritten in place.
function Write-FakeMachineText {
    param([string]$Text)
    $temporary = $script:StatePath + '.' + [Guid]::NewGuid().ToString('N') + '.tmp'
    [System.IO.File]::WriteAllText($temporary, $Text, [System.Text.UTF8Encoding]::new($false))
    [System.IO.File]::Move($temporary, $script:StatePath, $true)
}
