# PowerShell completion for tesvo.  Load it from your profile:
#     . C:\path\to\tesvo\completions\tesvo.ps1

Register-ArgumentCompleter -Native -CommandName tesvo, tesvo.exe -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    # Every option, one a line: the option as typed, what follows it
    # ("file": a file name; "one": one of the words after it), and what it
    # does.  The / forms are made from these.
    $options = @(
        '-n||dry run: no file is written'
        '-d||show each change as a diff'
        '-t||keep the times of rewritten files'
        '-w||every occurrence, not only whole identifiers'
        '-c||each pair in every spelling'
        '-s||the exit code tells the outcome'
        '-q||quiet'
        '-r||rename files and folders too'
        '-e||FROM a pattern, TO a template'
        '-y||durable: journal and files synced'
        '-u||undo the last run here'
        '-m=||the file mask'
        '-x=||the names left out'
        '-f=|file|the files listed in FILE'
        '-p=|file|the pairs of TABLE'
        '-j=||N threads'
        '-o=|one text json|the output format'
        '-k=|one code comments strings|the scopes where pairs count'
        '-h||this help'
        '-V||the version'
    )
    $cur = "$wordToComplete"
    if ($cur -match '^[-/].=') {
        $lead = $cur.Substring(0, 3)
        $value = $cur.Substring(3)
        foreach ($entry in $options) {
            $parts = $entry.Split('|')
            if ($parts[0] -ne ('-' + $cur.Substring(1, 2))) { continue }
            if ($parts[1] -eq 'file') {
                $at = $value.LastIndexOfAny([char[]]'\/')
                $folder = if ($at -ge 0) { $value.Substring(0, $at + 1) } else { '' }
                Get-ChildItem -Path "$value*" -Force -ErrorAction SilentlyContinue | ForEach-Object {
                    $name = $folder + $_.Name
                    if ($_.PSIsContainer) { $name += '\' }
                    [System.Management.Automation.CompletionResult]::new(
                        "$lead$name", $_.Name, 'ProviderItem', $_.Name)
                }
            } elseif ($parts[1] -like 'one *') {
                foreach ($word in ($parts[1].Split(' ') | Select-Object -Skip 1)) {
                    if ($word -like "$value*") {
                        [System.Management.Automation.CompletionResult]::new(
                            "$lead$word", $word, 'ParameterValue', $parts[2])
                    }
                }
            }
        }
    } elseif ($cur -match '^([-/][^=]*)?$') {
        $lead = if ($cur.Length -gt 0) { $cur.Substring(0, 1) } else { '-' }
        foreach ($entry in $options) {
            $parts = $entry.Split('|')
            $option = $lead + $parts[0].Substring(1)
            if ($option -like "$cur*") {
                [System.Management.Automation.CompletionResult]::new(
                    $option, $option, 'ParameterName', $parts[2])
            }
        }
    }
}
