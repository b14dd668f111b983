# The whole chain: prepared copies made with the release tool, run by the native build of the
# setup executable on a simulated Windows (its powershell.exe is PowerShell 7 with the fake
# Windows layer), against one loopback server that is both the archive server named by the
# build's local catalog and the agent listener. The callbacks reach the real native executable.
BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'Bench.psm1') -Force
    . (Join-Path $PSScriptRoot 'E2E.Fixture.ps1')
    $e2e = New-E2EWorld
    $sc = '[SC] ChangeServiceConfig2 SUCCESS'
    $running = 'The service is running. Confirm its heartbeat in Fleet > Agents.'
    $delegated = 'Installed. Confirm enrollment and health in Fleet > Agents.'
    $kept = 'The agent is already installed. Keeping its identity; upgrades use its existing management path.'
    $removedLine = 'Removed the service and agent binaries. The remaining setup.exe can be deleted after this window closes.'
    $retained = 'Protected enrollment state was retained for repair. Use --purge to remove credentials.'
}

AfterAll { Remove-E2EWorld $e2e }

Describe 'Install, install again and remove, through the native setup' {
    BeforeEach { Start-E2ECase $e2e }
    AfterEach { Complete-E2ECase $e2e }

    It 'takes <kind> from installation to removal with and without purge' -TestCases @(
        @{ kind = 'telegraf'; label = 'Telegraf'; service = 'brindlecove-telegraf'; enrolls = 1
           installed = @('Downloading telegraf 1.40.2...', 'Verified the archive checksum.', 'Enrolling this machine...', '$sc', '$sc', '$running')
           reinstalled = @('Verified the archive checksum.', 'Keeping the existing machine identity.', '$sc', '$sc', '$running') }
        @{ kind = 'vector'; label = 'Vector'; service = 'vector'; enrolls = 1
           installed = @('Downloading vector 0.60.0...', 'Verified the archive checksum.', 'Enrolling this machine...', '$sc', '$sc', '$running')
           reinstalled = @('Verified the archive checksum.', 'Keeping the existing machine identity.', '$sc', '$sc', '$running') }
        @{ kind = 'alloy'; label = 'Alloy'; service = 'Alloy'; enrolls = 1
           installed = @('Enrolling this machine...', 'Downloading alloy 1.21.3...', 'Verified the archive checksum.', 'Installing Alloy 1.21.3...', '$sc', '$sc', '$running')
           reinstalled = @('Keeping the existing machine identity.', '$sc', '$sc', '$running') }
        @{ kind = 'elastic-agent'; label = 'Elastic Agent'; service = 'Elastic Agent'; enrolls = 0
           installed = @('Downloading elastic-agent 9.5.5...', 'Verified the archive checksum.', '$delegated')
           reinstalled = @('$kept') }
        @{ kind = 'brindlecove-agent'; label = 'Brindlecove Agent'; service = 'brindlecove-agent'; enrolls = 0
           installed = @('$delegated')
           reinstalled = @('$kept') }
    ) {
        $expand = { param([string[]]$Lines) @("$label setup for Windows amd64.") + @($Lines | ForEach-Object { $ExecutionContext.InvokeCommand.ExpandString($_) }) + @('Setup finished.') }
        Set-E2EAnswers $e2e
        $machine = New-E2EMachine $e2e
        $programDir = Join-Path $machine.ProgramFiles "Brindlecove/$kind"

        $first = Invoke-E2E $e2e $machine $kind '--console'
        $first.ExitCode | Should -Be 0 -Because ($first.Stdout + $first.Stderr)
        $first.Lines | Should -Be (& $expand $installed)
        $first.Stderr | Should -BeNullOrEmpty
        Assert-E2EInstalled $e2e $machine $kind $service
        $state = Read-E2EState $machine $kind
        # The removal copy came from the real --write-uninstaller: the template without the profile.
        $removalCopy = Join-Path $programDir 'setup.exe'
        (Get-FileDigest $removalCopy) | Should -Be (Get-FileDigest (Join-Path $e2e.Dir 'template.exe'))
        if ($kind -eq 'brindlecove-agent') {
            # The runner came from the real --extract-runner.
            [System.IO.File]::ReadAllBytes((Join-Path $programDir 'brindlecove-agent.exe'))[0..1] | Should -Be @(0x4D, 0x5A)
        }
        (Get-E2ERequests $e2e 'POST' "/agent/v1/$kind/enroll").Count | Should -Be $enrolls

        # The same installer again, in console mode and then as IT deployment runs it.
        $again = Invoke-E2E $e2e $machine $kind '--console'
        $again.ExitCode | Should -Be 0 -Because ($again.Stdout + $again.Stderr)
        $again.Lines | Should -Be (& $expand $reinstalled)
        $quiet = Invoke-E2E $e2e $machine $kind '--quiet'
        $quiet.ExitCode | Should -Be 0 -Because $quiet.Stderr
        $quiet.Stdout | Should -BeNullOrEmpty
        $quiet.Stderr | Should -BeNullOrEmpty
        Assert-E2EInstalled $e2e $machine $kind $service
        Read-E2EState $machine $kind | Should -BeExactly $state
        (Get-E2ERequests $e2e 'POST' "/agent/v1/$kind/enroll").Count | Should -Be $enrolls

        # Removal on two copies of the installed machine: in console mode keeping the
        # enrollment state, in quiet mode with --purge.
        $keep = Copy-E2EMachine $e2e $machine
        $removed = Invoke-E2E $e2e $keep $kind '--uninstall' $kind '--console'
        $removed.ExitCode | Should -Be 0 -Because ($removed.Stdout + $removed.Stderr)
        $deleted = @()
        if ($kind -in 'telegraf', 'vector') { $deleted = @('[SC] DeleteService SUCCESS') }
        $removed.Lines | Should -Be (@("$label setup for Windows amd64.") + $deleted + @($removedLine, $retained, 'Setup finished.'))
        Assert-E2ERemoved $keep $kind $service
        Read-E2EState $keep $kind | Should -BeExactly $state

        $purge = Copy-E2EMachine $e2e $machine
        $purged = Invoke-E2E $e2e $purge $kind '--uninstall' $kind '--quiet' '--purge'
        $purged.ExitCode | Should -Be 0 -Because $purged.Stderr
        $purged.Stdout | Should -BeNullOrEmpty
        Assert-E2ERemoved $purge $kind $service
        Test-Path -LiteralPath (Join-Path $purge.ProgramData "Brindlecove/$kind") | Should -BeFalse
    }
}
