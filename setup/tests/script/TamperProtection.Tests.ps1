# Elastic Agent under a policy with Agent tamper protection refuses its uninstall without the
# uninstall token: the removal says so and takes nothing of its own away until the agent is gone.
BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'Bench.psm1') -Force
    $server = Start-FakeHttp
    $archiveDir = Join-Path ([System.IO.Path]::GetTempPath()) ('bcarchives-' + [Guid]::NewGuid().ToString('N'))
    $standIn = New-StandInCatalog $server $archiveDir
    Set-HttpScenario $server @{ routes = $standIn.Routes }
    $refused = 'Setup failed: Elastic Agent is tamper-protected and refused its removal. Release it through its agent policy in Fleet (turn off Agent tamper protection), or uninstall it with its uninstall token (elastic-agent.exe uninstall --uninstall-token <token>), then run this removal again.'
    $entry = 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Brindlecove-elastic-agent'
}

AfterAll {
    Stop-FakeHttp $server
    Remove-Item -LiteralPath $archiveDir -Recurse -Force -ErrorAction SilentlyContinue
}

Describe 'A tamper-protected Elastic Agent' {
    AfterEach { Remove-TestMachine $machine }

    It 'is named as such by a removal that leaves our entry and files, and goes once released' {
        $machine = New-TestMachine
        Set-MachineState $machine @{ programs = (New-VendorPrograms $machine) }
        $install = Invoke-Setup $machine (New-InstallRequest 'elastic-agent' -AgentUrl ($server.Url + '/')) (Get-SetupScript -Catalog $standIn.Catalog)
        $install.ExitCode | Should -Be 0 -Because ($install.Lines -join "`n")
        $installedCopy = Join-Path $machine.ProgramFiles 'Elastic/Agent/elastic-agent.exe'
        $programDir = Join-Path $machine.ProgramFiles 'Brindlecove/elastic-agent'
        $files = @(Get-ChildItem -LiteralPath $programDir -Recurse -Force -Name | Sort-Object)

        # The installed agent refuses as Elastic Agent does without --uninstall-token.
        $state = Get-MachineState $machine
        $released = $state.programs[$installedCopy]
        $state.programs[$installedCopy] = @{ exitCode = 1; stderr = @('Error: uninstall failed: tamper protection is enabled; an uninstall token is required (--uninstall-token)') }
        Set-MachineState $machine $state
        $request = [ordered]@{ action = 'uninstall'; agent = 'elastic-agent'; purge = $false }

        $result = Invoke-Setup $machine $request (Get-SetupScript -Catalog $standIn.Catalog)

        $result.ExitCode | Should -Be 1 -Because ($result.Lines -join "`n")
        $result.Lines[-2] | Should -BeExactly $refused
        $state = Get-MachineState $machine
        $state.services.Keys | Should -Contain 'Elastic Agent'
        $state.registry.Keys | Should -Contain $entry
        @(Get-ChildItem -LiteralPath $programDir -Recurse -Force -Name | Sort-Object) | Should -Be $files
        Test-Path -LiteralPath (Join-Path $machine.ProgramData 'Brindlecove/elastic-agent/installation.json') | Should -BeTrue

        # Released through its policy: the same removal completes.
        $state.programs[$installedCopy] = $released
        Set-MachineState $machine $state
        $again = Invoke-Setup $machine $request (Get-SetupScript -Catalog $standIn.Catalog)

        $again.ExitCode | Should -Be 0 -Because ($again.Lines -join "`n")
        $state = Get-MachineState $machine
        $state.services.Keys | Should -Not -Contain 'Elastic Agent'
        $state.registry.Keys | Should -Not -Contain $entry
        @(Get-ChildItem -LiteralPath $programDir -Force -Name) | Should -Be @('setup.exe')
    }
}
