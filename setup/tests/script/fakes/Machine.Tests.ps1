# One machine-state document shared by the processes of a test machine.
BeforeAll {
    . (Join-Path $PSScriptRoot 'TestSupport.ps1')
}

AfterAll { Remove-FakeLayer }

Describe 'One machine shared by processes running side by side' {
    BeforeEach { Reset-Machine }

    It 'keeps every change of writers that run at once, and outlives a holder that is killed' {
        $layer = $fakeLayer
        $gate = $machineFile + '.go'
        $start = {
            param([string]$Body)
            $pwsh = $env:BRINDLECOVE_PWSH
            if ([string]::IsNullOrEmpty($pwsh)) { $pwsh = (Get-Command pwsh -CommandType Application | Select-Object -First 1).Source }
            $info = [System.Diagnostics.ProcessStartInfo]::new($pwsh)
            foreach ($a in '-NoLogo', '-NoProfile', '-NonInteractive', '-Command', "Import-Module '$layer'; $Body") { $info.ArgumentList.Add($a) }
            $info.UseShellExecute = $false
            $info.RedirectStandardError = $true
            $info.Environment['BRINDLECOVE_FAKE_MACHINE'] = $machineFile
            [System.Diagnostics.Process]::Start($info)
        }
        # Three writers released together, each adding keys, tasks and calls.
        $writers = foreach ($n in 1..3) {
            & $start ("while (-not (Test-Path -LiteralPath '$gate')) { Start-Sleep -Milliseconds 10 }; " +
                "foreach (`$i in 1..6) { New-Item -Path ('HKLM:\SOFTWARE\W$n\K' + `$i) -Force | Out-Null; " +
                "Register-ScheduledTask -TaskName ('T$n-' + `$i) -Action (New-ScheduledTaskAction -Execute x.exe) | Out-Null }")
        }
        New-Item -ItemType File -Path $gate | Out-Null
        foreach ($w in $writers) {
            $w.WaitForExit(120000) | Should -BeTrue
            $w.ExitCode | Should -Be 0 -Because $w.StandardError.ReadToEnd()
        }
        $machine = Read-Machine
        @($machine.registry.Keys | Where-Object { $_ -like 'HKLM:\SOFTWARE\W?\K*' }) | Should -HaveCount 18
        @($machine.tasks.Keys) | Should -HaveCount 18
        @($machine.calls | Where-Object { $_.command -eq 'Register-ScheduledTask' }) | Should -HaveCount 18

        # A process that dies inside a change leaves the machine usable, as Windows would.
        $held = $machineFile + '.held'
        $holder = & $start ("Lock-FakeMachine; [System.IO.File]::WriteAllText('$held', 'x'); Start-Sleep -Seconds 300")
        try {
            for ($i = 0; $i -lt 1200 -and -not (Test-Path -LiteralPath $held); $i++) { Start-Sleep -Milliseconds 50 }
            Test-Path -LiteralPath $held | Should -BeTrue
        } finally {
            # The whole tree: pwsh may be a launcher whose child holds the lock.
            $holder.Kill($true)
            $holder.WaitForExit()
        }
        New-Item -Path 'HKLM:\SOFTWARE\AfterTheKill' -Force | Out-Null
        Test-Path 'HKLM:\SOFTWARE\AfterTheKill' | Should -BeTrue
        Remove-Item -LiteralPath $gate, $held -Force
    }
}
