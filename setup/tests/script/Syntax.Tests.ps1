BeforeDiscovery {
    Import-Module (Join-Path $PSScriptRoot 'Ps51Check.psm1') -Force
}

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'Ps51Check.psm1') -Force
    Import-Module (Join-Path $PSScriptRoot 'Bench.psm1') -Force
    $templatePath = Get-TemplatePath
    $template = [System.IO.File]::ReadAllText($templatePath)
}

Describe 'The script template' {
    It 'holds nothing that Windows PowerShell 5.1 cannot run' {
        $problems = Get-Ps51Problem -Path $templatePath
        $problems | Should -BeNullOrEmpty -Because ($problems -join "`n")
    }

    It 'holds marker <marker> <count> times' -TestCases @(
        @{ marker = '__PAYLOADS__'; count = 1 }
        @{ marker = '__ARCH__'; count = 3 }
        @{ marker = '__CPU_ARCH__'; count = 2 }
        @{ marker = '__VERSION__'; count = 1 }
    ) {
        ([regex]::Matches($template, [regex]::Escape($marker))).Count | Should -Be $count
    }

    It 'parses the catalog from a single-quoted string' {
        $template | Should -Match "ConvertFrom-Json -InputObject '__PAYLOADS__'"
    }

    It 'carries the server token prefixes of the installer tag library' {
        $header = [System.IO.File]::ReadAllText((Join-Path $PSScriptRoot '../../../installer/src/tag/server_constants.hpp'))
        $enrollment = [regex]::Match($header, 'kEnrollmentTokenPrefix\s*=\s*"([^"]*)"').Groups[1].Value
        $collector = @([regex]::Match($header, 'kCollectorTokenPrefixes\[\]\s*=\s*\{([^}]*)\}').Groups[1].Value -split ',' | ForEach-Object { $_.Trim().Trim('"') } | Where-Object { $_ })
        $alloy = [regex]::Match($header, 'kAlloyTokenPrefix\s*=\s*"([^"]*)"').Groups[1].Value
        $enrollment | Should -Not -BeNullOrEmpty
        $collector.Count | Should -Be 2
        $alloy | Should -Not -BeNullOrEmpty

        $tokens = $null
        $errors = $null
        $ast = [System.Management.Automation.Language.Parser]::ParseInput($template, [ref]$tokens, [ref]$errors)
        $values = @{}
        foreach ($assignment in $ast.EndBlock.Statements | Where-Object { $_ -is [System.Management.Automation.Language.AssignmentStatementAst] }) {
            $name = $assignment.Left.VariablePath.UserPath
            if ($name -in 'enrollmentTokenPrefix', 'collectorTokenPrefixes', 'alloyTokenPrefix') {
                $values[$name] = @($assignment.Right.Expression.SafeGetValue())
            }
        }
        $values['enrollmentTokenPrefix'] | Should -Be @($enrollment)
        $values['collectorTokenPrefixes'] | Should -Be $collector
        $values['alloyTokenPrefix'] | Should -Be @($alloy)
    }
}

Describe 'The 5.1 check' {
    It 'finds <name>' -TestCases @(
        @{ name = 'a ternary'; text = '$a = $b ? 1 : 2'; expected = 'ternary operator' }
        @{ name = 'null coalescing'; text = '$a = $b ?? 3'; expected = 'null-coalescing operator ??' }
        @{ name = 'null-coalescing assignment'; text = '$a ??= 3'; expected = 'null-coalescing assignment ??=' }
        @{ name = 'a pipeline chain'; text = 'Get-Item x && Get-Item y'; expected = 'pipeline chain operator (&& or ||)' }
        @{ name = 'null-conditional access'; text = '${a}?.Name'; expected = 'null-conditional member access ?.' }
        @{ name = 'a clean block'; text = 'function f { process { 1 } clean { 2 } }'; expected = 'clean block' }
        @{ name = 'ForEach-Object -Parallel'; text = '1 | ForEach-Object -Parallel { $_ }'; expected = 'ForEach-Object -Parallel does not exist in 5.1' }
        @{ name = 'ConvertFrom-Json -AsHashtable'; text = 'ConvertFrom-Json -AsHashtable $t'; expected = 'ConvertFrom-Json -AsHashtable does not exist in 5.1' }
        @{ name = 'an abbreviated new parameter'; text = 'Invoke-WebRequest -UseBasicParsing -SkipHttpError x'; expected = 'Invoke-WebRequest -SkipHttpErrorCheck does not exist in 5.1' }
        @{ name = 'a web call without basic parsing'; text = 'Invoke-RestMethod -Uri $u'; expected = 'Invoke-RestMethod without -UseBasicParsing' }
        @{ name = 'an alias'; text = 'sc x y'; expected = 'alias sc (use the full command name)' }
        @{ name = 'a command 5.1 lacks'; text = 'Join-String -InputObject 1'; expected = 'command Join-String does not exist in 5.1' }
        @{ name = 'a 7-only variable'; text = 'if ($IsWindows) { 1 }'; expected = 'variable $IsWindows does not exist in 5.1' }
        @{ name = '.Count on a bare value'; text = '$found.Count'; expected = '.Count without @() around the value' }
        @{ name = 'Join-Path with two children'; text = 'Join-Path a b c'; expected = 'Join-Path with more than one child path' }
        @{ name = 'a 7-only encoding'; text = 'Set-Content -Path p -Value v -Encoding utf8NoBOM'; expected = 'encoding utf8NoBOM does not exist in 5.1' }
        @{ name = 'a multi-character Split'; text = '$s.Split(''::'')'; expected = '.Split with a string splits on each character in 5.1' }
        @{ name = 'File.Move with overwrite'; text = '[System.IO.File]::Move($a, $b, $true)'; expected = '[IO.File]::Move with overwrite does not exist in .NET Framework' }
        @{ name = 'a parse error'; text = 'function {'; expected = 'parse error: *' }
        @{ name = 'non-ASCII text'; text = "Write-Host `u{2018}x`u{2019}"; expected = 'non-ASCII character*' }
        @{ name = 'ConvertFromJson with a third argument'; text = '[Microsoft.PowerShell.Commands.JsonObject]::ConvertFromJson($t, $true, [ref]$e)'; expected = 'JsonObject.ConvertFromJson takes exactly two arguments in 5.1' }
        # The installation script's calls as they stood before they were qualified or replaced.
        @{ name = 'an unqualified Expand-Archive'; text = 'Expand-Archive -LiteralPath $archivePath -DestinationPath $stagingDir -Force -ErrorAction Stop | Out-Null'; expected = 'Expand-Archive found by module autoloading (call Microsoft.PowerShell.Archive\Expand-Archive)' }
        @{ name = 'an unqualified Get-FileHash'; text = '$cached = ((Get-FileHash -LiteralPath $archivePath -Algorithm $algorithm -ErrorAction Stop).Hash -eq $expected)'; expected = 'Get-FileHash found by module autoloading (call Microsoft.PowerShell.Utility\Get-FileHash)' }
        @{ name = 'an unqualified New-ScheduledTaskPrincipal'; text = '$principal = New-ScheduledTaskPrincipal -UserId ''SYSTEM'' -LogonType ServiceAccount -RunLevel Highest -ErrorAction Stop'; expected = 'New-ScheduledTaskPrincipal found by module autoloading (call ScheduledTasks\New-ScheduledTaskPrincipal)' }
        @{ name = 'an unqualified Register-ScheduledTask'; text = 'Register-ScheduledTask -TaskName $Name -TaskPath ''\'' -Action $action -Force -ErrorAction Stop | Out-Null'; expected = 'Register-ScheduledTask found by module autoloading (call ScheduledTasks\Register-ScheduledTask)' }
        @{ name = 'an unqualified Unregister-ScheduledTask'; text = 'Unregister-ScheduledTask -TaskName $Name -Confirm:$false -ErrorAction Stop'; expected = 'Unregister-ScheduledTask found by module autoloading (call ScheduledTasks\Unregister-ScheduledTask)' }
    ) {
        $problems = @(Get-Ps51Problem -Text $text)
        $pattern = 'line *: ' + $expected.Replace('[', '`[').Replace(']', '`]')
        @($problems | Where-Object { $_ -like $pattern }).Count | Should -BeGreaterThan 0 -Because ($problems -join "`n")
    }

    It 'accepts what 5.1 runs' {
        $text = @'
$found = @(Get-ChildItem -LiteralPath $p -Recurse -File | Where-Object { $_.Name -eq 'x' })
if (@($found).Count -ne 1) { throw 'no' }
$r = Invoke-WebRequest -Uri $u -UseBasicParsing -TimeoutSec 5
$j = ConvertTo-Json -InputObject $r -Depth 8 -Compress
Join-Path $a 'b'
ScheduledTasks\Register-ScheduledTask -TaskName $n -Action $a -Force -ErrorAction Stop
$parsed = [Microsoft.PowerShell.Commands.JsonObject]::ConvertFromJson($Text, [ref]$parseError)
'@
        Get-Ps51Problem -Text $text | Should -BeNullOrEmpty
    }
}
