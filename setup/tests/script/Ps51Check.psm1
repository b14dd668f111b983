using namespace System.Management.Automation.Language

# Finds what Windows PowerShell 5.1 cannot run in a script, using PowerShell's own parser.
# PowerShell 7 parses a superset of 5.1, so the tree is searched for the newer syntax, for
# parameters and commands that 5.1 lacks, for .NET calls that .NET Framework lacks, and for a
# few habits that behave differently in 5.1 (aliases, .Count on a possibly single result,
# web calls without basic parsing, non-ASCII text).

Set-StrictMode -Version Latest


$script:NewParameters = @{
    'ForEach-Object' = @('Parallel', 'ThrottleLimit', 'TimeoutSeconds', 'AsJob', 'UseNewRunspace')
    'ConvertFrom-Json' = @('AsHashtable', 'Depth', 'NoEnumerate', 'DateKind')
    'ConvertTo-Json' = @('AsArray', 'EnumsAsStrings', 'EscapeHandling')
    'Invoke-WebRequest' = @('SkipHttpErrorCheck', 'SkipCertificateCheck', 'Authentication', 'Token', 'AllowUnencryptedAuthentication',
        'SslProtocol', 'Resume', 'StatusCodeVariable', 'ResponseHeadersVariable', 'MaximumRetryCount', 'RetryIntervalSec',
        'PreserveAuthorizationOnRedirect', 'SkipHeaderValidation', 'NoProxy', 'CustomMethod', 'HttpVersion', 'Form',
        'ConnectionTimeoutSeconds', 'OperationTimeoutSeconds', 'PreserveHttpMethodOnRedirect', 'AllowInsecureRedirect', 'UnixSocket')
    'Get-Content' = @('AsByteStream')
    'Set-Content' = @('AsByteStream')
    'Add-Content' = @('AsByteStream')
    'Join-Path' = @('AdditionalChildPath', 'ChildPaths')
    'Split-Path' = @('LeafBase', 'Extension')
    'Get-ChildItem' = @('FollowSymlink')
    'Start-Process' = @('Environment')
    'Select-String' = @('Raw', 'NoEmphasis')
    'Expand-Archive' = @('PassThru')
    'Get-Date' = @('AsUTC', 'UnixTimeSeconds')
    'Sort-Object' = @('Stable', 'Top', 'Bottom')
    'Select-Object' = @('SkipIndex')
    'Test-Path' = @('OlderThan', 'NewerThan')
    'Remove-Item' = @('AsJob')
}
$script:NewParameters['Invoke-RestMethod'] = $script:NewParameters['Invoke-WebRequest'] + @('FollowRelLink', 'MaximumFollowRelLink')

$script:NewCommands = @('Join-String', 'Test-Json', 'Get-Error', 'ConvertFrom-Markdown', 'Show-Markdown', 'Set-MarkdownOption',
    'Get-MarkdownOption', 'Get-Uptime', 'Remove-Service', 'Remove-Alias', 'Get-PSSubsystem', 'ConvertTo-CliXml',
    'ConvertFrom-CliXml', 'Get-SecureRandom', 'Clear-RecycleBin', 'Test-Connection')

# Aliases that Windows PowerShell 5.1 defines although PowerShell 7 on Linux does not.
$script:WindowsAliases = @('sc', 'curl', 'wget', 'ls', 'cp', 'mv', 'rm', 'cat', 'ps', 'kill', 'sort', 'diff', 'tee', 'sleep',
    'write', 'man', 'mount', 'rmdir', 'lp', 'cpp', 'compare', 'cls', 'clear', 'pwd', 'echo', 'type', 'start', 'where', 'del')

$script:NewVariables = @('IsWindows', 'IsLinux', 'IsMacOS', 'IsCoreCLR', 'PSStyle', 'EnabledExperimentalFeatures')

# Commands that 5.1 finds by module autoloading, which searches the user's and Program Files'
# module folders before its own ($PSHOME\Modules): a module installed there that exports the same
# name (a community module, a newer gallery copy that the execution policy refuses) takes the
# call. Called by the module-qualified name (ScheduledTasks\Register-ScheduledTask), or replaced
# by .NET. The list: the ScheduledTasks module (CDXML), Microsoft.PowerShell.Archive (a script
# module), and the functions that 5.1's Microsoft.PowerShell.Utility carries in its .psm1 beside
# the engine's compiled cmdlets. Left out on purpose: the compiled cmdlets of the engine's own
# modules (Microsoft.PowerShell.Management, .Utility, .Security), which the bench's fake layer
# shadows by bare name, and CimCmdlets (no gallery or community copy exports its names).
$script:AutoloadedModuleCommands = @{
    'ScheduledTasks' = @('Disable-ScheduledTask', 'Enable-ScheduledTask', 'Export-ScheduledTask', 'Get-ClusteredScheduledTask',
        'Get-ScheduledTask', 'Get-ScheduledTaskInfo', 'New-ScheduledTask', 'New-ScheduledTaskAction', 'New-ScheduledTaskPrincipal',
        'New-ScheduledTaskSettingsSet', 'New-ScheduledTaskTrigger', 'Register-ClusteredScheduledTask', 'Register-ScheduledTask',
        'Set-ClusteredScheduledTask', 'Set-ScheduledTask', 'Start-ScheduledTask', 'Stop-ScheduledTask',
        'Unregister-ClusteredScheduledTask', 'Unregister-ScheduledTask')
    'Microsoft.PowerShell.Archive' = @('Compress-Archive', 'Expand-Archive')
    'Microsoft.PowerShell.Utility' = @('Get-FileHash', 'New-TemporaryFile', 'New-Guid', 'Format-Hex', 'Import-PowerShellDataFile',
        'ConvertFrom-SddlString')
}
$script:ModuleOfCommand = @{}
foreach ($module in $script:AutoloadedModuleCommands.Keys) {
    foreach ($command in $script:AutoloadedModuleCommands[$module]) { $script:ModuleOfCommand[$command] = $module }
}

$script:NewEncodings = @('utf8NoBOM', 'utf8BOM', 'ansi')

function Get-UsedParameter {
    param([CommandAst]$Command)
    return @($Command.CommandElements | Where-Object { $_ -is [CommandParameterAst] } | ForEach-Object { $_.ParameterName })
}

function Test-ParameterMatch {
    # PowerShell accepts any unambiguous prefix of a parameter name.
    param([string]$Used, [string]$Name)
    if ($Used -ieq $Name) { return $true }
    return ($Used.Length -ge 4 -and $Name.StartsWith($Used, [StringComparison]::OrdinalIgnoreCase))
}

function Get-Ps51Problem {
    [CmdletBinding()]
    param([Parameter(Mandatory = $true, ParameterSetName = 'Path')][string]$Path,
        [Parameter(Mandatory = $true, ParameterSetName = 'Text')][string]$Text)
    if ($PSCmdlet.ParameterSetName -eq 'Path') { $Text = [System.IO.File]::ReadAllText($Path) }
    $problems = [System.Collections.Generic.List[string]]::new()
    $add = { param($Ast, $Message) $problems.Add(('line {0}: {1}' -f $Ast.Extent.StartLineNumber, $Message)) }

    for ($i = 0; $i -lt $Text.Length; $i++) {
        if ([int]$Text[$i] -gt 127) {
            $line = ($Text.Substring(0, $i) -split "`n").Count
            $problems.Add("line ${line}: non-ASCII character (Windows PowerShell 5.1 reads some of them as quotes)")
            break
        }
    }

    $tokens = $null
    $errors = $null
    $ast = [Parser]::ParseInput($Text, [ref]$tokens, [ref]$errors)
    foreach ($e in @($errors)) { $problems.Add(('line {0}: parse error: {1}' -f $e.Extent.StartLineNumber, $e.Message)) }

    $nodes = $ast.FindAll({ $true }, $true)
    foreach ($node in $nodes) {
        $type = $node.GetType().Name
        switch ($type) {
            'TernaryExpressionAst' { & $add $node 'ternary operator' }
            'PipelineChainAst' { & $add $node 'pipeline chain operator (&& or ||)' }
            'BinaryExpressionAst' { if ($node.Operator -eq 'QuestionQuestion') { & $add $node 'null-coalescing operator ??' } }
            'AssignmentStatementAst' { if ($node.Operator -eq 'QuestionQuestionEquals') { & $add $node 'null-coalescing assignment ??=' } }
            'ScriptBlockAst' {
                if ($null -ne $node.PSObject.Properties['CleanBlock'] -and $null -ne $node.CleanBlock) { & $add $node 'clean block' }
            }
            'VariableExpressionAst' {
                if ($script:NewVariables -contains $node.VariablePath.UserPath) { & $add $node ('variable $' + $node.VariablePath.UserPath + ' does not exist in 5.1') }
            }
        }
        if ($node -is [MemberExpressionAst] -and $node.NullConditional) { & $add $node 'null-conditional member access ?.' }
        if ($node -is [IndexExpressionAst] -and $node.NullConditional) { & $add $node 'null-conditional index ?[]' }

        if ($node -is [MemberExpressionAst] -and $node.Member -is [StringConstantExpressionAst]) {
            $member = $node.Member.Value
            if ($member -eq 'Count' -and $node.Expression -isnot [ArrayExpressionAst]) {
                & $add $node '.Count without @() around the value'
            }
            if ($node -is [InvokeMemberExpressionAst]) {
                $arguments = @($node.Arguments)
                $target = $node.Expression.Extent.Text
                if ($member -in 'ToHexString', 'ToHexStringLower', 'GetRelativePath') { & $add $node ".NET method $member does not exist in .NET Framework" }
                if ($node.Static -and $member -eq 'Join' -and $target -match 'IO\.Path\]$') { & $add $node '[IO.Path]::Join does not exist in .NET Framework' }
                if ($node.Static -and $member -eq 'Move' -and $target -match 'IO\.File\]$' -and $arguments.Count -eq 3) { & $add $node '[IO.File]::Move with overwrite does not exist in .NET Framework' }
                if (-not $node.Static -and $member -eq 'Split' -and $arguments.Count -ge 1 -and $arguments[0] -is [StringConstantExpressionAst] -and $arguments[0].Value.Length -gt 1) {
                    & $add $node '.Split with a string splits on each character in 5.1'
                }
                if (-not $node.Static -and $member -eq 'Replace' -and $arguments.Count -eq 3) { & $add $node '.Replace with a comparison does not exist in .NET Framework' }
                if (-not $node.Static -and $member -eq 'Contains' -and $arguments.Count -eq 2) { & $add $node '.Contains with a comparison does not exist in .NET Framework' }
                # 5.1 has only ConvertFromJson(string, out ErrorRecord); the other overloads are 7's.
                if ($node.Static -and $member -eq 'ConvertFromJson' -and $target -match 'JsonObject\]$' -and $arguments.Count -ne 2) {
                    & $add $node 'JsonObject.ConvertFromJson takes exactly two arguments in 5.1'
                }
            }
        }

        if ($node -is [CommandAst]) {
            $name = $node.GetCommandName()
            if ([string]::IsNullOrEmpty($name)) { continue }
            if ($script:WindowsAliases -contains $name -or $null -ne (Get-Alias -Name $name -ErrorAction SilentlyContinue)) {
                & $add $node "alias $name (use the full command name)"
            }
            if ($script:NewCommands -contains $name) { & $add $node "command $name does not exist in 5.1" }
            if ($script:ModuleOfCommand.ContainsKey($name)) {
                & $add $node ("$name found by module autoloading (call " + $script:ModuleOfCommand[$name] + "\$name)")
            }
            $used = Get-UsedParameter $node
            if ($script:NewParameters.ContainsKey($name)) {
                foreach ($u in $used) {
                    foreach ($p in $script:NewParameters[$name]) {
                        if (Test-ParameterMatch $u $p) { & $add $node "$name -$p does not exist in 5.1" }
                    }
                }
            }
            if ($name -in 'Invoke-WebRequest', 'Invoke-RestMethod' -and -not ($used | Where-Object { Test-ParameterMatch $_ 'UseBasicParsing' })) {
                & $add $node "$name without -UseBasicParsing"
            }
            if ($name -eq 'Join-Path') {
                $positional = @($node.CommandElements | Select-Object -Skip 1 | Where-Object { $_ -isnot [CommandParameterAst] })
                $named = @($used | Where-Object { (Test-ParameterMatch $_ 'Path') -or (Test-ParameterMatch $_ 'ChildPath') })
                if ($positional.Count + $named.Count -gt 2) { & $add $node 'Join-Path with more than one child path' }
            }
            $elements = @($node.CommandElements)
            for ($j = 0; $j -lt $elements.Count - 1; $j++) {
                if ($elements[$j] -is [CommandParameterAst] -and (Test-ParameterMatch $elements[$j].ParameterName 'Encoding') -and
                    $elements[$j + 1] -is [StringConstantExpressionAst] -and $script:NewEncodings -contains $elements[$j + 1].Value) {
                    & $add $node ('encoding ' + $elements[$j + 1].Value + ' does not exist in 5.1')
                }
            }
        }
    }
    return , $problems.ToArray()
}

Export-ModuleMember -Function Get-Ps51Problem
